// Checks of the VLESS outbound's settings. The document is refused here, when the tunnel starts,
// so that a bad location record shows up with the member named rather than on every connection.
#include <cctype>
#include <string>

#include "proxy/config/config_loader.h"

namespace tarvik::proxy {
namespace {

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHex(s[i])) return false;
    }
    return true;
}

// Length in bytes of an unpadded or padded base64url text, or -1 when it is not one.
int base64urlLength(const std::string& s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == '=') --n;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return -1;
    }
    if (n % 4 == 1) return -1;
    return static_cast<int>(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
}

}  // namespace

std::optional<std::string> checkVlessId(const std::string& id) {
    if (!isUUID(id) && (id.empty() || id.size() > 30))
        return "expected a UUID or a text of 1-30 bytes";
    return std::nullopt;
}

std::optional<std::string> checkVlessFlow(const std::string& flow) {
    if (!flow.empty() && flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443")
        return "unsupported flow \"" + flow + "\"";
    return std::nullopt;
}

std::optional<std::string> checkRealityPublicKey(const std::string& key) {
    if (base64urlLength(key) != 32) return "expected 32 bytes in base64url";
    return std::nullopt;
}

std::optional<std::string> checkRealityShortId(const std::string& shortId) {
    bool hex = true;
    for (char c : shortId) hex = hex && isHex(c);
    if (!hex || shortId.size() > 16 || shortId.size() % 2 != 0)
        return "expected up to 16 hex digits, in pairs";
    return std::nullopt;
}

Status loadVless(const Node& settings, const Node& stream, VlessSettings& out) {
    Node vnext = settings.member("vnext");
    if (!vnext.present()) return vnext.error("missing");
    if (auto err = vnext.array()) return err;
    if (vnext.size() == 0) return vnext.error("expected one server");
    Node server = vnext.element(0);
    if (auto err = server.object()) return err;

    auto address = server.member("address").string();
    if (!address) return address.error();
    if (address->empty()) return server.member("address").error("empty");
    out.address = *address;
    auto port = server.member("port").port();
    if (!port) return port.error();
    out.port = *port;

    Node users = server.member("users");
    if (!users.present()) return users.error("missing");
    if (auto err = users.array()) return err;
    if (users.size() == 0) return users.error("expected one user");
    Node user = users.element(0);
    if (auto err = user.object()) return err;
    auto id = user.member("id").string();
    if (!id) return id.error();
    out.id = *id;
    if (auto fault = checkVlessId(out.id)) return user.member("id").error(*fault);
    auto flow = user.member("flow").optString();
    if (!flow) return flow.error();
    out.flow = flow->value_or("");
    if (auto fault = checkVlessFlow(out.flow)) return user.member("flow").error(*fault);
    auto encryption = user.member("encryption").optString();
    if (!encryption) return encryption.error();
    if (*encryption && **encryption != "none")
        return user.member("encryption").error("only \"none\" is supported");

    auto security = stream.member("security").string();
    if (!security) return security.error();
    if (*security != "reality")
        return stream.member("security").error("only \"reality\" is supported");

    Node reality = stream.member("realitySettings");
    if (!reality.present()) return reality.error("missing");
    if (auto err = reality.object()) return err;
    auto serverName = reality.member("serverName").optString();
    if (!serverName) return serverName.error();
    out.reality.serverName = serverName->value_or("");
    auto publicKey = reality.member("publicKey").string();
    if (!publicKey) return publicKey.error();
    out.reality.publicKey = *publicKey;
    if (auto fault = checkRealityPublicKey(out.reality.publicKey))
        return reality.member("publicKey").error(*fault);
    auto shortId = reality.member("shortId").optString();
    if (!shortId) return shortId.error();
    out.reality.shortId = shortId->value_or("");
    if (auto fault = checkRealityShortId(out.reality.shortId))
        return reality.member("shortId").error(*fault);
    auto fingerprint = reality.member("fingerprint").optString();
    if (!fingerprint) return fingerprint.error();
    if (*fingerprint && !(*fingerprint)->empty()) out.reality.fingerprint = **fingerprint;
    auto spiderX = reality.member("spiderX").optString();
    if (!spiderX) return spiderX.error();
    out.reality.spiderX = spiderX->value_or("");
    return std::nullopt;
}

}  // namespace tarvik::proxy
