// The configuration document, loaded and checked: what an instance is created from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::proxy {

enum class LogLevel { Debug, Info, Warning, Error, None };

struct SocksSettings {
    bool udp = false;  // answer UDP ASSOCIATE
};

struct HttpSettings {};

struct Inbound {
    enum class Protocol { Socks, Http };
    Protocol protocol = Protocol::Socks;
    std::string tag;
    // A literal IP address, checked by the loader. Without one, only this machine may connect.
    std::string listen = "127.0.0.1";
    uint16_t port = 0;
    SocksSettings socks;
    HttpSettings http;
};

enum class DomainStrategy { AsIs, UseIP, UseIPv4, UseIPv6 };

struct FreedomSettings {
    DomainStrategy domainStrategy = DomainStrategy::AsIs;
};

struct RealitySettings {
    std::string serverName;
    std::string publicKey;  // base64url, 32 bytes once decoded
    std::string shortId;    // hex, up to 16 digits
    std::string fingerprint = "chrome";
    std::string spiderX;
};

struct VlessSettings {
    std::string address;
    uint16_t port = 0;
    std::string id;
    std::string flow;
    std::string encryption = "none";
    RealitySettings reality;
};

struct Outbound {
    enum class Protocol { Freedom, Vless };
    Protocol protocol = Protocol::Freedom;
    std::string tag;
    std::optional<uint32_t> mark;  // SO_MARK on every socket of this outbound
    FreedomSettings freedom;
    VlessSettings vless;
};

struct Document {
    LogLevel logLevel = LogLevel::Warning;
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;  // the first is the default
    bool stats = false;               // the "stats" member is present
    bool statsOutboundUplink = false;
    bool statsOutboundDownlink = false;
};

}  // namespace tarvik::proxy
