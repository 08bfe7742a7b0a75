/*
 * Turns the textual settings into fixed-size binary values, or returns an error that quotes the
 * offending setting. Checks run in order and the first failure ends the parse, so a caller gets
 * either a complete config or none. The fingerprint is checked but not carried over, since one
 * value is accepted.
 */
#include "proxy/reality/config.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tarvik::reality {
namespace {

int base64urlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url, with no stray bits in the last character.
std::optional<std::vector<uint8_t>> decodeBase64url(std::string_view s) {
    // A lone last character carries 6 bits and can't complete a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = base64urlValue(c);
        if (v < 0) return std::nullopt;
        // Old bits run off the top of the accumulator harmlessly, since at most the low 12 are
        // still needed. For "QUI" the values 16, 20, 8 give the bytes 0x41 and 0x42 and leave two
        // zero bits.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // Keeps the text form unique: "QUJ" would decode to the same two bytes as "QUI" but leaves the
    // bits 01, so it is refused.
    if (acc & ((1u << bits) - 1)) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Config> parseConfig(const Settings& s) {
    Config c;
    c.serverName = s.serverName;

    const std::string fingerprint = s.fingerprint.empty() ? "chrome" : s.fingerprint;
    if (fingerprint != "chrome")
        return makeError("reality: fingerprint \"" + fingerprint +
                         "\" is not supported (only \"chrome\")");

    auto key = decodeBase64url(s.publicKey);
    // 32 bytes take 43 characters: 258 bits, of which the last two must be zero.
    if (!key || key->size() != 32)
        return makeError("reality: publicKey \"" + s.publicKey +
                         "\" is not 32 bytes of unpadded base64url");
    std::copy(key->begin(), key->end(), c.publicKey.begin());

    if (s.shortId.size() > 16 || s.shortId.size() % 2 != 0)
        return makeError("reality: shortId \"" + s.shortId +
                         "\" must be an even number of hex digits, at most 16");
    for (std::size_t i = 0; i < s.shortId.size(); i += 2) {
        const int hi = hexValue(s.shortId[i]), lo = hexValue(s.shortId[i + 1]);
        if (hi < 0 || lo < 0) return makeError("reality: shortId \"" + s.shortId + "\" is not hex");
        // "ab12" gives 0xab, 0x12 and six zero bytes; an empty short id leaves all eight zero.
        c.shortId[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }

    if (!s.spiderX.empty()) {
        if (s.spiderX[0] != '/')
            return makeError("reality: spiderX \"" + s.spiderX + "\" must start with /");
        c.spiderX = s.spiderX;
    }
    return c;
}

}  // namespace tarvik::reality
