#include "helper/lockdown.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "helper/fileio.h"
#include "helper/recovery.h"

namespace tarvik::helper {
namespace {

using nlohmann::json;

// Far larger than kMaxAllowed entries need.
constexpr size_t kMaxLockdownRecord = 64 * 1024;

Result<Endpoint> parseEndpoint(std::string_view item) {
    std::string text = trimSpace(item);
    size_t space = text.rfind(' ');
    if (space == std::string::npos) return makeError("allow: not \"address port\"");
    auto host =
        config::parseHostAddress(trimSpace(std::string_view(text).substr(0, space)), "allow");
    if (!host) return host.error();
    std::string_view portText = std::string_view(text).substr(space + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535 || portText[0] == '0')
        return makeError("allow: not a port: " + std::string(portText));
    return Endpoint{std::move(*host), static_cast<uint16_t>(port)};
}

std::string endpointText(const Endpoint& e) {
    return e.host.address + " " + std::to_string(e.port);
}

}  // namespace

Result<std::vector<Endpoint>> parseEndpoints(std::string_view list) {
    std::vector<Endpoint> out;
    if (trimSpace(list).empty()) return out;
    for (size_t start = 0;;) {
        if (out.size() == kMaxAllowed)
            return makeError("allow: more than " + std::to_string(kMaxAllowed) + " endpoints");
        size_t comma = list.find(',', start);
        auto e = parseEndpoint(list.substr(start, comma == list.npos ? list.npos : comma - start));
        if (!e) return e.error();
        out.push_back(std::move(*e));
        if (comma == list.npos) break;
        start = comma + 1;
    }
    return out;
}

Result<Lockdown> lockdownFrom(std::string_view alwaysRequire, std::string_view localNetwork,
                              std::string_view allow, uint32_t peerUid) {
    Lockdown l;
    if (alwaysRequire == "on")
        l.on = true;
    else if (alwaysRequire != "off")
        return makeError("always_require: not on or off");
    if (localNetwork == "off")
        l.shareLocalNetwork = false;
    else if (!localNetwork.empty() && localNetwork != "on")
        return makeError("local_network: not on or off");
    auto allowed = parseEndpoints(allow);
    if (!allowed) return allowed.error();
    l.allowed = std::move(*allowed);
    l.userUid = peerUid;
    return l;
}

std::string encodeLockdown(const Lockdown& l) {
    json allow = json::array();
    for (const auto& e : l.allowed) allow.push_back(endpointText(e));
    json doc = {{"always_require", l.on},
                {"local_network", l.shareLocalNetwork},
                {"user", l.userUid},
                {"allow", allow}};
    return doc.dump(1) + "\n";
}

Result<Lockdown> decodeLockdown(std::string_view text) {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return makeError("lockdown record: not JSON");
    Lockdown l;
    auto member = [&](const char* key) -> const json* {
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    const json* on = member("always_require");
    if (!on || !on->is_boolean()) return makeError("lockdown record: always_require");
    l.on = on->get<bool>();
    const json* lan = member("local_network");
    if (!lan || !lan->is_boolean()) return makeError("lockdown record: local_network");
    l.shareLocalNetwork = lan->get<bool>();
    const json* user = member("user");
    if (!user || !user->is_number_unsigned() || user->get<uint64_t>() > UINT32_MAX)
        return makeError("lockdown record: user");
    l.userUid = user->get<uint32_t>();
    const json* allow = member("allow");
    if (!allow || !allow->is_array() || allow->size() > kMaxAllowed)
        return makeError("lockdown record: allow");
    for (const auto& item : *allow) {
        if (!item.is_string()) return makeError("lockdown record: allow");
        auto e = parseEndpoint(item.get<std::string>());
        if (!e) return makeError("lockdown record: allow");
        l.allowed.push_back(std::move(*e));
    }
    return l;
}

Result<Lockdown> loadLockdown(int dirFd) {
    int openErr = 0;
    auto text = readOwnFileAt(dirFd, std::string(kLockdownName), kMaxLockdownRecord, &openErr);
    if (!text) {
        if (openErr == ENOENT) return Lockdown{};
        return text.error();
    }
    return decodeLockdown(*text);
}

Status saveLockdown(int dirFd, const Lockdown& l) {
    return replaceFileAt(dirFd, std::string(kLockdownName), encodeLockdown(l));
}

}  // namespace tarvik::helper
