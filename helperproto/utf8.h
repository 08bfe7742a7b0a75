// Minimal UTF-8 decoding for the protocol's reader and writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::helperproto::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

// Decodes the code point at s[i]; sets len to the bytes it takes. An invalid, overlong,
// surrogate or truncated sequence gives kInvalid with len 1, so each bad byte is replaced once.
char32_t decode(std::string_view s, size_t i, size_t& len);

// s with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

bool valid(std::string_view s);

}  // namespace tarvik::helperproto::utf8
