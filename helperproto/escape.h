// JSON string literals as both ends of the helper protocol write them.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::helperproto {

enum class Escaping {
    // What JSON requires, U+2028 and U+2029 (they end a script line), control characters other
    // than \n, \r and \t as \u00XX.
    Minimal,
    // Minimal, and <, > and & as \u003c, \u003e, \u0026 so that the text can be embedded in
    // HTML as it is; \b and \f in their short forms. The reply lines are written this way.
    HtmlSafe,
};

// Appends s as a JSON string literal; a byte that is not valid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s, Escaping escaping);

}  // namespace tarvik::helperproto
