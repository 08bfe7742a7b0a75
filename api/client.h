// The typed client of the service API, the release manifest and the IP-echo service.
// It never retries, logs or shows anything: every failure goes back to the caller.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "api/context.h"
#include "api/http.h"
#include "api/locale.h"
#include "api/records.h"
#include "api/result.h"

namespace tarvik::api {

// The three outside addresses. The service API and web site bases end in "/"; the IP-echo
// address gets "?format=json" appended directly.
struct Endpoints {
    std::string apiBase;
    std::string siteBase;
    std::string ipEcho;
};

// The addresses this build was configured with.
Endpoints defaultEndpoints();

inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kEchoLimit{12};
inline constexpr std::chrono::seconds kEchoConnectLimit{10};

class Client {
  public:
    struct Options {
        Endpoints endpoints = defaultEndpoints();
        std::chrono::milliseconds requestLimit = kRequestLimit;
        Getenv getenv = processGetenv;
        std::string localtimePath = "/etc/localtime";
    };

    Client(std::string version, Options options);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string Version;

    // The device token; replaced whole, so every request carries the old or the new one.
    std::string token() const;
    void setToken(std::string token);

    const Endpoints& endpoints() const { return opts_.endpoints; }

    api::Result<RegisterResponse> Register(const Context& ctx, std::string_view deviceName,
                                           std::string_view osVersion,
                                           std::string_view accountNumber);
    api::Result<MeResponse> Me(const Context& ctx);
    api::Result<ServersResponse> Servers(const Context& ctx);
    api::Result<api::Credentials> Credentials(const Context& ctx);
    api::Status DeleteAccount(const Context& ctx);
    api::Result<SessionResponse> Session(const Context& ctx, std::string_view code,
                                         std::string_view event, std::string_view reason);
    api::Result<std::string> CabinetLink(const Context& ctx);
    api::Result<Release> Latest(const Context& ctx);
    // The public address, directly (port 0) or through the HTTP proxy at 127.0.0.1:port.
    api::Result<std::string> PublicIP(const Context& ctx, int port);

    // The tunnel went up or down: pooled connections would keep the old path.
    void dropConnections() { http_.dropConnections(); }
    // The service's addresses to use instead of a name lookup ("host:port:addr,..." entries;
    // empty: look the name up). Always require VPN holds the machine without DNS.
    void pinService(std::vector<std::string> entries);

    std::string ua() const;
    std::string localTZ() const;

  private:
    // The one request routine of the service API. `out` receives the answer body on 2xx when
    // the caller wants a record; otherwise the body is not looked at.
    api::Status request(const Context& ctx, const char* method, std::string_view path,
                        const std::string* body, std::string* out);

    Options opts_;
    HttpClient http_;
    mutable std::mutex tokenMu_;
    std::string token_;
    std::vector<std::string> pins_;  // under tokenMu_
};

}  // namespace tarvik::api
