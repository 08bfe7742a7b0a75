// What a service operation gives back: a value, or a failure that may carry an HTTP status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

template <class T>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
    Result(tarvik::Error e) : v_(std::in_place_index<1>, Failure(std::move(e))) {}
    Result(api::Error e) : v_(std::in_place_index<1>, Failure(std::move(e))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Failure& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Failure> v_;
};

// Success, or the failure.
using Status = std::optional<Failure>;

}  // namespace tarvik::api
