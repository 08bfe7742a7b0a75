// What a service operation gives back: a value, or a failure that may carry an HTTP status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace tarvik::api {

// A service API answer outside 200-299. Its text is Message alone.
struct Error {
    int64_t Status = 0;
    std::string Message;
};

// Any failed operation. Only service API answers outside 200-299 carry `service`.
struct Failure {
    tarvik::Error err;
    std::optional<api::Error> service;

    Failure(tarvik::Error e) : err(std::move(e)) {}
    Failure(api::Error e) : err(makeError(e.Message)), service(std::move(e)) {}

    const std::string& text() const { return err.text; }
    // The HTTP status of a service API error, or 0 for every other failure.
    int64_t status() const { return service ? service->Status : 0; }
};

// A value, or the failure; a plain Error or a service API Error becomes a Failure.
template <class T>
using Result = tarvik::Result<T, Failure>;

// Success, or the failure.
using Status = std::optional<Failure>;

}  // namespace tarvik::api
