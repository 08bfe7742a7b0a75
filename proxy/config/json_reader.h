// Typed reading of the configuration document. Every error names the member's path, e.g.
// "outbounds[0].settings.vnext[0].port: expected a number".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::proxy {

using Json = nlohmann::json;

// A member of the document with its path. An absent member and JSON null both read as absent.
class Node {
  public:
    Node(const Json* value, std::string path) : value_(value), path_(std::move(path)) {}

    bool present() const { return value_ != nullptr && !value_->is_null(); }
    const std::string& path() const { return path_; }
    const Json& json() const { return *value_; }

    Node member(std::string_view key) const;
    Node element(std::size_t index) const;
    // The number of elements when this is an array, else 0.
    std::size_t size() const;

    Error error(std::string_view what) const;

    // Present and of the wrong type is an error; absent gives nullopt.
    Result<std::optional<std::string>> optString() const;
    Result<std::optional<bool>> optBool() const;
    Result<std::optional<int64_t>> optInt() const;

    // Absent is an error ("missing").
    Result<std::string> string() const;
    Result<int64_t> integer() const;
    Status object() const;  // absent or an object
    Status array() const;   // absent or an array

    // A required port number, 1-65535.
    Result<uint16_t> port() const;

  private:
    const Json* value_;
    std::string path_;
};

}  // namespace tarvik::proxy
