// The sign-in's "language" and "timezone" values, taken from the environment and the system.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvik::api {

// Looks up an environment variable; unset and empty both give the empty text.
using Getenv = std::function<std::string(std::string_view name)>;
std::string processGetenv(std::string_view name);

// LANG trimmed and cut before its first ".": "en_US.UTF-8" gives "en_US".
std::string language(const Getenv& env);

// TZ when set; else the zone below "zoneinfo/" that `localtime` links to; else the local zone's
// abbreviation now ("CET", "UTC").
std::string localTZ(const Getenv& env, const std::string& localtime = "/etc/localtime");

}  // namespace tarvik::api
