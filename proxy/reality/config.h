// The REALITY client values of an outbound, checked and decoded.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace tarvik::reality {

// As they appear in the document's "realitySettings".
struct Settings {
    std::string serverName;
    std::string publicKey;    // base64url without padding, 32 bytes
    std::string shortId;      // hex, even length, up to 16 digits
    std::string fingerprint;  // empty means "chrome"
    std::string spiderX;      // empty means "/"
};

struct Config {
    std::string serverName;
    std::array<uint8_t, 32> publicKey{};
    std::array<uint8_t, 8> shortId{};  // left-aligned, zero-padded
    std::string spiderX = "/";
};

Result<Config> parseConfig(const Settings& s);

}  // namespace tarvik::reality
