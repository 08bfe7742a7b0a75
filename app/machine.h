// How this machine describes itself at sign-in.
#pragma once

#include <string>

namespace tarvik::app {

// "Product (host)" from the DMI product name, or the host name alone when the product is empty,
// unreadable or the firmware's placeholder "System Product Name". At most 60 bytes.
std::string deviceName(const std::string& hostName, const std::string& productNamePath);

// PRETTY_NAME of os-release without its surrounding double quotes, at most 40 bytes; "Linux"
// when the file or the line is missing.
std::string osVersion(const std::string& osReleasePath);

std::string hostName();

}  // namespace tarvik::app
