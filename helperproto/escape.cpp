/*
 * Appends a string to out as a quoted JSON literal in one pass. Runs of plain characters are
 * copied whole, bytes from 0x80 up are decoded as UTF-8, and the rest are escaped singly. The
 * escaping mode decides how <, >, &, backspace and form feed are written.
 */
#include "helperproto/escape.h"

#include "helperproto/utf8.h"

namespace tarvik::helperproto {
namespace {

void appendEscape(std::string& out, unsigned cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

bool plain(unsigned char c, Escaping escaping) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return escaping == Escaping::Minimal || (c != '<' && c != '>' && c != '&');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, Escaping escaping) {
    const bool html = escaping == Escaping::HtmlSafe;
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (plain(c, escaping)) {
            // The run of characters that need nothing goes in one piece.
            size_t j = i + 1;
            while (j < s.size() && plain(static_cast<unsigned char>(s[j]), escaping)) ++j;
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c >= 0x80) {
            size_t len;
            char32_t cp = utf8::decode(s, i, len);
            if (cp == utf8::kInvalid && len == 1) {
                appendEscape(out, 0xFFFD);
            } else if (cp == 0x2028 || cp == 0x2029) {
                // Legal in JSON, but older JavaScript treats these two as line ends inside a
                // string literal, so both modes escape them.
                appendEscape(out, cp);
            } else {
                out.append(s.substr(i, len));
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                if (html) {
                    out += "\\b";
                } else {
                    appendEscape(out, c);
                }
                break;
            case '\f':
                if (html) {
                    out += "\\f";
                } else {
                    appendEscape(out, c);
                }
                break;
            default:  // other control characters, and <, > and & when they are escaped
                appendEscape(out, c);
        }
        // Reached only for single ASCII characters; the branches above advance i themselves.
        ++i;
    }
    out.push_back('"');
}

}  // namespace tarvik::helperproto
