/*
 * Decodes UTF-8 one code point at a time. The check and the repair walk the text with the same
 * decoder, so they agree on which bytes are bad.
 */
#include "helperproto/utf8.h"

namespace tarvik::helperproto::utf8 {

// i must be below s.size(), since the first byte is read before any length check.
char32_t decode(std::string_view s, size_t i, size_t& len) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    len = 1;
    if (b0 < 0x80) return b0;

    size_t need;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    // i + need is the index of the last continuation byte, so it has to lie inside s.
    if (i + need >= s.size()) return kInvalid;
    for (size_t k = 1; k <= need; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 gives cp 0, below the two-byte minimum of 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = need + 1;
    return cp;
}

bool valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len;
        if (decode(s, i, len) == kInvalid && len == 1) {
            // U+FFFD itself is three bytes long, so len 1 always means a bad byte.
            return false;
        }
        i += len;
    }
    return true;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t cp = decode(s, i, len);
        if (cp == kInvalid && len == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, len));
        }
        // A bad byte advances by one only: E2 82 41 becomes two replacements and then A.
        i += len;
    }
    return out;
}

}  // namespace tarvik::helperproto::utf8
