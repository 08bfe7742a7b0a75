// Small helpers for writing expected bytes by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::testkit {

// Hex digits, spaces ignored.
inline std::vector<uint8_t> unhex(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ') digits.push_back(c);
    std::vector<uint8_t> out;
    // Two digits make one byte, so "16 0303" gives 0x16, 0x03, 0x03; the bound drops an odd last
    // digit without an error.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The view of a literal leaves out its terminating zero, so text("Z") is the single byte 0x5a.
inline std::vector<uint8_t> text(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace tarvik::testkit
