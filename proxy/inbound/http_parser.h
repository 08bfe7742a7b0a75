// HTTP/1.x proxy requests: a total, bounded parser of the request head, the destination of a
// CONNECT or absolute-form request, and the head we forward in origin form. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proxy/net/address.h"

namespace tarvik::proxy::http {

enum class Parse { NeedMore, Done, Bad, TooLarge };

struct Header {
    std::string name;
    std::string value;
};

struct RequestHead {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;  // bytes of the head, blank line included
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.0" or "HTTP/1.1"
    std::vector<Header> headers;
    std::string why;  // what was wrong, when Bad
};

// Parses the head at the start of `in`. A head longer than maxHead, or with more than maxHeaders
// header lines, is TooLarge.
RequestHead parseRequestHead(std::string_view in, std::size_t maxHead, std::size_t maxHeaders);

struct ProxyTarget {
    bool tunnel = false;  // CONNECT
    Address destination;
    std::string originForm;  // path and query of an absolute-form request
    std::string authority;   // host[:port] as the client wrote it
};

Result<ProxyTarget> proxyTarget(const RequestHead& head);

// The request head for the origin server: origin-form target, hop-by-hop headers removed, a Host
// header, and "Connection: close" (one request per proxied connection).
std::string forwardedHead(const RequestHead& head, const ProxyTarget& target);

// A whole response without a body: "HTTP/1.1 400 Bad Request" and friends.
std::string simpleResponse(int status, std::string_view reason);

}  // namespace tarvik::proxy::http
