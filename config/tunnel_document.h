// The proxy core's document for a tunnel: the settings an account and a location decide, written
// as the document for the desktop program and read back, exactly, for tarvikd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/location.h"

namespace tarvik::config {

inline constexpr int kDefaultRealityPort = 443;
inline constexpr std::string_view kDefaultFlow = "xtls-rprx-vision";
inline constexpr std::string_view kDefaultFingerprint = "chrome";
inline constexpr int kSocksInboundPort = 1080;
inline constexpr int kHttpInboundPort = 1081;
// The core's log level in every document: warnings only, never the destinations of connections.
inline constexpr std::string_view kCoreLogLevel = "warning";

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

}  // namespace tarvik::config
