#include "helper/document_policy.h"

#include <string>

namespace tarvik::helper {
namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Placeholders in the shape: what a member may hold besides an exact value.
constexpr std::string_view kAnyString = "<string>";
constexpr std::string_view kPort = "<port>";
constexpr std::string_view kServer = "<server>";

// The document the desktop program builds, member for member. Values the user's account and
// location decide are placeholders; everything that changes what the core does is fixed.
const json& productShape() {
    static const json shape = json::parse(R"({
        "inbounds": [
            {"listen": "127.0.0.1", "port": 1080, "protocol": "socks", "settings": {"udp": true},
             "tag": "socks"},
            {"listen": "127.0.0.1", "port": 1081, "protocol": "http", "tag": "http"}
        ],
        "log": {"loglevel": "<string>"},
        "outbounds": [
            {"protocol": "vless",
             "settings": {"vnext": [{"address": "<server>", "port": "<port>",
                                     "users": [{"encryption": "none", "flow": "<string>",
                                                "id": "<string>"}]}]},
             "streamSettings": {"network": "tcp", "security": "reality",
                                "realitySettings": {"fingerprint": "<string>",
                                                    "publicKey": "<string>",
                                                    "serverName": "<string>",
                                                    "shortId": "<string>", "spiderX": "/"}},
             "tag": "proxy"},
            {"protocol": "freedom", "tag": "direct"}
        ],
        "policy": {"system": {"statsOutboundDownlink": true, "statsOutboundUplink": true}},
        "stats": {}
    })");
    return shape;
}

Status refuse(const std::string& path) {
    return makeError("config: not allowed: " + (path.empty() ? std::string("document") : path));
}

bool valueFits(const ordered& v, const json& want, std::string_view serverIP) {
    if (want.is_string()) {
        const auto& w = want.get_ref<const std::string&>();
        if (w == kAnyString) return v.is_string();
        if (w == kServer) return v.is_string() && v.get_ref<const std::string&>() == serverIP;
        if (w == kPort)
            return v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 65535;
        return v.is_string() && v.get_ref<const std::string&>() == w;
    }
    if (want.is_boolean()) return v.is_boolean() && v.get<bool>() == want.get<bool>();
    if (want.is_number_integer())
        return v.is_number_integer() && v.get<int64_t>() == want.get<int64_t>();
    return false;
}

Status match(const ordered& v, const json& want, const std::string& path,
             std::string_view serverIP) {
    if (want.is_object()) {
        if (!v.is_object()) return refuse(path);
        std::string prefix = path.empty() ? "" : path + ".";
        for (const auto& [key, value] : v.items())
            if (!want.contains(key)) return refuse(prefix + key);
        for (const auto& [key, sub] : want.items()) {
            auto it = v.find(key);
            if (it == v.end()) return refuse(prefix + key);
            if (auto err = match(*it, sub, prefix + key, serverIP)) return err;
        }
        return std::nullopt;
    }
    if (want.is_array()) {
        if (!v.is_array()) return refuse(path);
        for (size_t i = 0; i < v.size() || i < want.size(); ++i) {
            std::string at = path + "[" + std::to_string(i) + "]";
            if (i >= v.size() || i >= want.size()) return refuse(at);
            if (auto err = match(v[i], want[i], at, serverIP)) return err;
        }
        return std::nullopt;
    }
    return valueFits(v, want, serverIP) ? std::nullopt : refuse(path);
}

}  // namespace

Status checkProductDocument(const ordered& doc, std::string_view serverIP) {
    return match(doc, productShape(), "", serverIP);
}

}  // namespace tarvik::helper
