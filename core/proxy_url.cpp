/*
 * Cuts the text into scheme, host and port from left to right and returns an error quoting the
 * whole text at the first part that does not fit. The port is required, and a slash after the
 * scheme drops itself and all that follows.
 */
#include <charconv>

#include "core/ports.h"

namespace tarvik::core {

Result<ProxyURL> parseProxyURL(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return makeError("parse \"" + std::string(text) + "\": " + std::string(why));
    };
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad("missing scheme");
    ProxyURL url;
    url.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    std::string_view host, port;
    // An IPv6 address has colons of its own, so the brackets are taken off first: "[::1]:1080"
    // gives host "::1" and leaves ":1080".
    if (!rest.empty() && rest.front() == '[') {  // [v6]:port
        auto close = rest.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in host");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return bad("invalid port");
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        // The last colon splits, so everything before it belongs to the host.
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) return bad("missing host");
    unsigned value = 0;
    // Parsing stops at the first non-digit, so "80a" is caught by comparing the end pointer. The
    // range check makes the later cast to 16 bits lossless.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
        return bad("invalid port \"" + std::string(port) + "\"");
    }
    url.host = std::string(host);
    url.port = static_cast<uint16_t>(value);
    return url;
}

}  // namespace tarvik::core
