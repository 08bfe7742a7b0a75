// One HTTP exchange over libcurl, with the options the service clients need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/context.h"
#include "common/error.h"

namespace tarvik::api {

inline constexpr size_t kMaxBody = 4 * 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{20000};     // whole exchange, redirects included
    std::chrono::milliseconds connectTimeout{0};  // TCP and TLS handshakes; 0: library default
    // No value: the standard proxy environment variables apply. Empty: no proxy whatever the
    // environment says. Otherwise the proxy URL, used for every host.
    std::optional<std::string> proxy;
    bool noReuse = false;  // a fresh connection that is closed afterwards
    // Addresses to use instead of a name lookup, as "host:port:address[,address...]": the
    // service's own name while the machine is held without DNS (Always require VPN).
    std::vector<std::string> resolve{};
};

struct HttpResponse {
    long status = 0;
    std::string body;          // at most kMaxBody bytes
    tarvik::Status bodyError;  // the head arrived but reading the body failed
};

// The transport of the service API: easy handles are pooled so that connections are reused
// between requests, as a browser-like client would.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A failure to send or to receive the answer's head is an error; everything after that is
    // reported in bodyError. The context's deadline and cancel signal are honoured throughout.
    tarvik::Result<HttpResponse> perform(const Context& ctx, const HttpRequest& req);

    // Closes every pooled connection, also those of requests in flight once they end. Called
    // when the route to the outside changes (tunnel up or down): a connection made before
    // would go on over the old path and stall until the time limit.
    void dropConnections();

  private:
    struct Handle;
    std::unique_ptr<Handle> take();
    void give(std::unique_ptr<Handle> h);

    std::mutex mu_;
    std::vector<std::unique_ptr<Handle>> idle_;
    uint64_t epoch_ = 0;  // raised by dropConnections; older handles are not pooled again
};

// One exchange on a handle of its own that is closed afterwards (nothing is pooled).
tarvik::Result<HttpResponse> performOnce(const Context& ctx, const HttpRequest& req);

}  // namespace tarvik::api
