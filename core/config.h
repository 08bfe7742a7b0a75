// One location as the service API sends it, and the proxy configuration document built for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarvik::core {

inline constexpr int kDefaultRealityPort = 443;
inline constexpr std::string_view kDefaultFlow = "xtls-rprx-vision";
inline constexpr std::string_view kDefaultFingerprint = "chrome";
inline constexpr int kSocksInboundPort = 1080;
inline constexpr int kHttpInboundPort = 1081;
// The core's log level in every document: warnings only, never the destinations of connections.
inline constexpr std::string_view kCoreLogLevel = "warning";

struct Reality {
    int64_t Port = 0;  // 0 means 443
    std::string PublicKey;
    std::string ShortID;
    std::string SNI;
    std::string Flow;         // empty means "xtls-rprx-vision"
    std::string Fingerprint;  // empty means "chrome"
};

struct Server {
    std::string Code;
    std::string Country;
    std::string CountryName;
    std::string City;
    std::string IP;
    std::vector<std::string> Tags;
    int64_t Load = 0;
    Reality reality;
};

// Decoding: absent or null members keep their zero value, unknown members are ignored, a member
// of the wrong type is an error naming its path ("reality.port: expected a number").
Result<Reality> realityFromJson(const nlohmann::json& j);
Result<Server> serverFromJson(const nlohmann::json& j);
nlohmann::json toJson(const Reality& r);
nlohmann::json toJson(const Server& s);

// What a tunnel's proxy document says that an account and a location decide; everything else in
// the document is the product's and fixed.
struct TunnelSettings {
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::string userId;
    std::string flow;
    std::string fingerprint;
    std::string publicKey;
    std::string serverName;
    std::string shortId;
};

// The settings for a location, with the defaults filled in for what it leaves out.
TunnelSettings tunnelSettings(std::string_view uuid, const Server& server);

// The document for the proxy core: compact JSON, members in ascending byte order of their keys.
// Never fails and validates nothing; the proxy core refuses a bad document.
std::string documentText(const TunnelSettings& settings);
std::string XrayConfig(std::string_view uuid, Server server);

// Reads back only what documentText writes, for a server at serverAddress: any member that is
// missing, added or different, a port outside 1-65535 or a free value of another type is refused
// as "config: not allowed: <member path>" ("inbounds[0].listen"; "document" for the whole),
// never naming the value.
Result<TunnelSettings> readDocument(std::string_view text, std::string_view serverAddress);

}  // namespace tarvik::core
