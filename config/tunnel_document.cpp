// The one definition of the tunnel's proxy document: written here for the desktop program and
// read back here for tarvikd, which runs nothing else as root.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/tunnel_document.h"

namespace tarvik::config {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// nlohmann::json keeps object members in a std::map, so dump() writes them in ascending byte
// order of their keys, which is what makes the document byte-stable.
// The port is given apart so that a location's port outside 1-65535 is written as it came, for
// the helper to refuse, rather than wrapped into some other port.
json documentJson(const TunnelSettings& t, int64_t port) {
    json socks = {{"listen", "127.0.0.1"},
                  {"port", kSocksInboundPort},
                  {"protocol", "socks"},
                  {"settings", {{"udp", true}}},
                  {"tag", "socks"}};
    json http = {
        {"listen", "127.0.0.1"}, {"port", kHttpInboundPort}, {"protocol", "http"}, {"tag", "http"}};
    json user = {{"encryption", "none"}, {"flow", t.flow}, {"id", t.userId}};
    json vnext = {{"address", t.serverAddress}, {"port", port}, {"users", json::array({user})}};
    json reality = {{"fingerprint", t.fingerprint},
                    {"publicKey", t.publicKey},
                    {"serverName", t.serverName},
                    {"shortId", t.shortId},
                    {"spiderX", "/"}};
    json proxy = {{"protocol", "vless"},
                  {"settings", {{"vnext", json::array({vnext})}}},
                  {"streamSettings",
                   {{"network", "tcp"}, {"realitySettings", reality}, {"security", "reality"}}},
                  {"tag", "proxy"}};
    json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
    return {
        {"inbounds", json::array({socks, http})},
        {"log", {{"loglevel", std::string(kCoreLogLevel)}}},
        {"outbounds", json::array({proxy, direct})},
        {"policy", {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}}},
        {"stats", json::object()}};
}

// Texts come from the service unchecked; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& doc) {
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Where the free values sit in the document.
const ordered* memberAt(const ordered& doc, std::initializer_list<const char*> path) {
    const ordered* at = &doc;
    for (const char* key : path) {
        if (*key == '\0') {
            if (!at->is_array() || at->empty()) return nullptr;
            at = &(*at)[0];
        } else {
            if (!at->is_object()) return nullptr;
            auto it = at->find(key);
            if (it == at->end()) return nullptr;
            at = &*it;
        }
    }
    return at;
}

// The document's free values, taken where they have the right type; whatever is missing or of
// another type stays empty, and the comparison with the rewritten document then names it.
TunnelSettings takeSettings(const ordered& doc, std::string_view serverAddress) {
    TunnelSettings t;
    t.serverAddress = std::string(serverAddress);
    auto text = [&](std::initializer_list<const char*> path, std::string& out) {
        if (const ordered* v = memberAt(doc, path); v && v->is_string())
            out = v->get_ref<const std::string&>();
    };
    text({"outbounds", "", "settings", "vnext", "", "users", "", "id"}, t.userId);
    text({"outbounds", "", "settings", "vnext", "", "users", "", "flow"}, t.flow);
    const char* reality[] = {"outbounds", "", "streamSettings", "realitySettings"};
    auto realityText = [&](const char* key, std::string& out) {
        text({reality[0], reality[1], reality[2], reality[3], key}, out);
    };
    realityText("fingerprint", t.fingerprint);
    realityText("publicKey", t.publicKey);
    realityText("serverName", t.serverName);
    realityText("shortId", t.shortId);
    if (const ordered* v = memberAt(doc, {"outbounds", "", "settings", "vnext", "", "port"});
        v && v->is_number_integer() && v->get<int64_t>() >= 1 && v->get<int64_t>() <= 65535)
        t.serverPort = static_cast<uint16_t>(v->get<int64_t>());
    return t;
}

Status refuse(const std::string& path) {
    return makeError("config: not allowed: " + (path.empty() ? std::string("document") : path));
}

// Leaves are equal only with the same kind: 443.0 is not the port 443, nor 1 the value true.
bool sameLeaf(const ordered& v, const json& want) {
    if (want.is_string()) return v.is_string() && v.get_ref<const std::string&>() == want;
    if (want.is_boolean()) return v.is_boolean() && v.get<bool>() == want.get<bool>();
    if (want.is_number_integer())
        return v.is_number_integer() && v.get<int64_t>() == want.get<int64_t>();
    return false;
}

// The first difference in document order: a member the document adds, then one it lacks, then
// one whose value differs.
Status firstDifference(const ordered& v, const json& want, const std::string& path) {
    if (want.is_object()) {
        if (!v.is_object()) return refuse(path);
        std::string prefix = path.empty() ? "" : path + ".";
        for (const auto& [key, value] : v.items())
            if (!want.contains(key)) return refuse(prefix + key);
        for (const auto& [key, sub] : want.items()) {
            auto it = v.find(key);
            if (it == v.end()) return refuse(prefix + key);
            if (auto err = firstDifference(*it, sub, prefix + key)) return err;
        }
        return std::nullopt;
    }
    if (want.is_array()) {
        if (!v.is_array()) return refuse(path);
        for (size_t i = 0; i < v.size() || i < want.size(); ++i) {
            std::string at = path + "[" + std::to_string(i) + "]";
            if (i >= v.size() || i >= want.size()) return refuse(at);
            if (auto err = firstDifference(v[i], want[i], at)) return err;
        }
        return std::nullopt;
    }
    return sameLeaf(v, want) ? std::nullopt : refuse(path);
}

}  // namespace

TunnelSettings tunnelSettings(std::string_view uuid, const Server& server) {
    const Reality& r = server.reality;
    TunnelSettings t;
    t.serverAddress = server.IP;
    int64_t port = r.Port == 0 ? kDefaultRealityPort : r.Port;
    t.serverPort = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    t.userId = std::string(uuid);
    t.flow = r.Flow.empty() ? std::string(kDefaultFlow) : r.Flow;
    t.fingerprint = r.Fingerprint.empty() ? std::string(kDefaultFingerprint) : r.Fingerprint;
    t.publicKey = r.PublicKey;
    t.serverName = r.SNI;
    t.shortId = r.ShortID;
    return t;
}

std::string documentText(const TunnelSettings& settings) {
    return dump(documentJson(settings, settings.serverPort));
}

std::string XrayConfig(std::string_view uuid, Server server) {
    int64_t port = server.reality.Port == 0 ? kDefaultRealityPort : server.reality.Port;
    return dump(documentJson(tunnelSettings(uuid, server), port));
}

Result<TunnelSettings> readDocument(std::string_view text, std::string_view serverAddress) {
    ordered doc = ordered::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return makeError("config: not JSON");
    TunnelSettings settings = takeSettings(doc, serverAddress);
    if (auto err = firstDifference(doc, documentJson(settings, settings.serverPort), ""))
        return *err;
    // The one free value the comparison cannot judge: a port the document does not hold.
    if (settings.serverPort == 0) return *refuse("outbounds[0].settings.vnext[0].port");
    return settings;
}

}  // namespace tarvik::config
