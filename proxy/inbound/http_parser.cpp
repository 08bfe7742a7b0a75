#include "proxy/inbound/http_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarvik::proxy::http {
namespace {

bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

RequestHead bad(std::string why) {
    RequestHead h;
    h.status = Parse::Bad;
    h.why = std::move(why);
    return h;
}

// "host:port", "[v6]:port", or "host" when the port may be defaulted (defaultPort != 0).
bool splitAuthority(std::string_view authority, uint16_t defaultPort, std::string& host,
                    uint16_t& port) {
    std::string_view h;
    std::string_view p;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        h = authority.substr(1, close - 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            p = rest.substr(1);
        }
        if (h.find(':') == std::string_view::npos) return false;  // brackets are for IPv6 only
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            h = authority.substr(0, colon);
            p = authority.substr(colon + 1);
            if (h.find(':') != std::string_view::npos) return false;  // bare IPv6
        } else {
            h = authority;
        }
    }
    if (h.empty()) return false;
    for (char c : h) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#')
            return false;
    }
    if (p.empty()) {
        if (defaultPort == 0) return false;
        port = defaultPort;
    } else {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535)
            return false;
        port = static_cast<uint16_t>(value);
    }
    host.assign(h);
    return true;
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& listed) {
    static constexpr std::string_view kHopByHop[] = {
        "connection",         "keep-alive", "proxy-connection", "proxy-authorization",
        "proxy-authenticate", "te",         "trailer",          "upgrade",
    };
    // The body is relayed as it comes, so its framing headers stay whatever Connection says.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) return false;
    for (auto h : kHopByHop)
        if (iequals(name, h)) return true;
    for (auto& l : listed)
        if (iequals(name, l)) return true;
    return false;
}

}  // namespace

RequestHead parseRequestHead(std::string_view in, std::size_t maxHead, std::size_t maxHeaders) {
    std::string_view window = in.substr(0, std::min(in.size(), maxHead));
    auto end = window.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        RequestHead h;
        if (in.size() >= maxHead) h.status = Parse::TooLarge;
        // A request line that is already wrong need not wait for the rest.
        auto firstEol = window.find("\r\n");
        if (h.status == Parse::NeedMore && firstEol == std::string_view::npos) {
            auto sp = window.find(' ');
            std::string_view method = window.substr(0, sp);
            if (!method.empty() && !std::all_of(method.begin(), method.end(), isTokenChar))
                return bad("malformed request line");
        }
        return h;
    }

    RequestHead h;
    h.consumed = end + 4;
    std::string_view head = window.substr(0, end + 2);  // every line ends in CRLF

    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return bad("malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method)) return bad("malformed method");
    if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        }))
        return bad("malformed request target");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("unsupported HTTP version");
    h.method.assign(method);
    h.target.assign(target);
    h.version.assign(version);

    while (!head.empty()) {
        eol = head.find("\r\n");
        line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        if (h.headers.size() >= maxHeaders) {
            RequestHead large;
            large.status = Parse::TooLarge;
            return large;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return bad("malformed header line");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (!isToken(name)) return bad("malformed header name");  // also refuses folded lines
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return bad("malformed header value");
        h.headers.push_back({std::string(name), std::string(value)});
    }
    h.status = Parse::Done;
    return h;
}

Result<ProxyTarget> proxyTarget(const RequestHead& head) {
    ProxyTarget t;
    std::string host;
    uint16_t port = 0;
    if (head.method == "CONNECT") {
        if (!splitAuthority(head.target, 0, host, port))
            return makeError("CONNECT needs host:port, got \"" + head.target + "\"");
        t.tunnel = true;
        t.authority = head.target;
        t.destination = Address::fromHost(host, port);
        return t;
    }
    constexpr std::string_view kScheme = "http://";
    std::string_view target = head.target;
    if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme))
        return makeError("expected an absolute http:// URL, got \"" + head.target + "\"");
    target.remove_prefix(kScheme.size());
    auto pathStart = target.find_first_of("/?#");
    std::string_view authority = target.substr(0, pathStart);
    std::string_view rest = pathStart == std::string_view::npos ? "" : target.substr(pathStart);
    if (!splitAuthority(authority, 80, host, port))
        return makeError("malformed host in \"" + head.target + "\"");
    auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    if (rest.empty() || rest.front() != '/') t.originForm.push_back('/');
    t.originForm.append(rest);
    t.authority.assign(authority);
    t.destination = Address::fromHost(host, port);
    return t;
}

std::string forwardedHead(const RequestHead& head, const ProxyTarget& target) {
    std::vector<std::string> listed;
    bool hasHost = false;
    for (auto& h : head.headers) {
        if (iequals(h.name, "host")) hasHost = true;
        if (!iequals(h.name, "connection") && !iequals(h.name, "proxy-connection")) continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            auto comma = v.find(',');
            auto token = trim(v.substr(0, comma));
            if (!token.empty()) listed.emplace_back(token);
            v = comma == std::string_view::npos ? "" : v.substr(comma + 1);
        }
    }

    std::string out;
    out.reserve(256);
    out.append(head.method).append(" ").append(target.originForm).append(" ").append(head.version);
    out.append("\r\n");
    if (!hasHost) out.append("Host: ").append(target.authority).append("\r\n");
    for (auto& h : head.headers) {
        if (isHopByHop(h.name, listed)) continue;
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    return out;
}

std::string simpleResponse(int status, std::string_view reason) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out.append(reason);
    out.append("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return out;
}

}  // namespace tarvik::proxy::http
