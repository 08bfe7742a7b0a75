#include "helper/datapath/proxy_document.h"

#include <optional>
#include <string>

#include "proxy/config/config_loader.h"

namespace tarvik::helper::datapath {
namespace {

constexpr std::string_view kUser = "outbounds[0].settings.vnext[0].users[0].";
constexpr std::string_view kReality = "outbounds[0].streamSettings.realitySettings.";

Status refuse(std::string_view at, std::string_view member, const std::string& why) {
    return makeError("config: " + std::string(at) + std::string(member) + ": " + why);
}

Status checkValues(const proxy::VlessSettings& v) {
    if (auto why = proxy::checkVlessId(v.id)) return refuse(kUser, "id", *why);
    if (auto why = proxy::checkVlessFlow(v.flow)) return refuse(kUser, "flow", *why);
    if (auto why = proxy::checkRealityPublicKey(v.reality.publicKey))
        return refuse(kReality, "publicKey", *why);
    if (auto why = proxy::checkRealityShortId(v.reality.shortId))
        return refuse(kReality, "shortId", *why);
    return std::nullopt;
}

}  // namespace

Result<proxy::Document> proxyDocument(const config::TunnelSettings& s, Listeners listeners) {
    proxy::Document doc;
    doc.logLevel = proxy::LogLevel::Warning;  // config::kCoreLogLevel

    proxy::Inbound socks;
    socks.protocol = proxy::Inbound::Protocol::Socks;
    socks.tag = "socks";
    socks.listen = "127.0.0.1";
    socks.port = listeners.socks;
    socks.socks.udp = true;
    proxy::Inbound http;
    http.protocol = proxy::Inbound::Protocol::Http;
    http.tag = "http";
    http.listen = "127.0.0.1";
    http.port = listeners.http;
    doc.inbounds = {socks, http};

    proxy::Outbound tunnel;
    tunnel.protocol = proxy::Outbound::Protocol::Vless;
    tunnel.tag = "proxy";
    proxy::VlessSettings& v = tunnel.vless;
    v.address = s.serverAddress;
    v.port = s.serverPort;
    v.id = s.userId;
    v.flow = s.flow;
    v.encryption = "none";
    v.reality.serverName = s.serverName;
    v.reality.publicKey = s.publicKey;
    v.reality.shortId = s.shortId;
    if (!s.fingerprint.empty()) v.reality.fingerprint = s.fingerprint;
    v.reality.spiderX = "/";
    if (auto err = checkValues(v)) return *err;
    proxy::Outbound direct;
    direct.protocol = proxy::Outbound::Protocol::Freedom;
    direct.tag = "direct";
    doc.outbounds = {tunnel, direct};

    doc.stats = true;
    doc.statsOutboundUplink = true;
    doc.statsOutboundDownlink = true;
    return doc;
}

}  // namespace tarvik::helper::datapath
