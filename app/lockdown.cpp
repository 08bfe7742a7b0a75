// Always require VPN from the desktop program's side. tarvikd keeps the setting and the block;
// the program turns it on and off, tells tarvikd what it needs while blocked (the service and
// the locations' servers), and reaches its service then by addresses it looked up while names
// could still be looked up: nothing resolves a name while the machine is held.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "common/log.h"
#include "config/resolvers.h"

namespace tarvik::app {
namespace {

// Service addresses beyond these are not needed.
constexpr size_t kMaxServiceAddresses = 8;
// What tarvikd takes in one "lockdown".
constexpr size_t kMaxLockdownEndpoints = 512;

struct HostPort {
    std::string host;
    int port = 0;
};

// The host and port of an http or https address; nothing for one that is not.
std::optional<HostPort> hostPortOf(std::string_view url) {
    int port = 0;
    if (url.rfind("https://", 0) == 0) {
        port = 443;
        url.remove_prefix(8);
    } else if (url.rfind("http://", 0) == 0) {
        port = 80;
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            portText = authority.substr(close + 2);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    if (!portText.empty()) {
        port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9' || port > 65535) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return HostPort{std::string(host), port};
}

// The host's addresses now, checked; empty when the name cannot be looked up.
std::vector<std::string> lookUp(const std::string& host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a && out.size() < kMaxServiceAddresses; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            continue;
        auto checked = config::parseHostAddress(text, "service");
        if (checked && std::find(out.begin(), out.end(), checked->address) == out.end())
            out.push_back(checked->address);
    }
    ::freeaddrinfo(res);
    return out;
}

std::string endpoint(const std::string& address, int port) {
    return address + " " + std::to_string(port);
}

}  // namespace

std::vector<std::string> App::servicePins(const std::vector<std::string>& addresses) const {
    auto hp = hostPortOf(opts_.endpoints.apiBase);
    if (!hp || addresses.empty()) return {};
    std::string entry = hp->host + ":" + std::to_string(hp->port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ',';
        // IPv6 addresses go in brackets in curl's resolve entries.
        entry +=
            addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
    }
    return {entry};
}

helperproto::helperReq App::lockdownRequest(bool on) {
    helperproto::helperReq req = helperproto::forCommand(helperproto::Command::Lockdown);
    req.alwaysRequire = on ? "on" : "off";
    if (!on) return req;

    // Looked up now, while names can be; the last addresses found are kept for when they cannot.
    auto hp = hostPortOf(opts_.endpoints.apiBase);
    std::vector<std::string> found = hp ? lookUp(hp->host) : std::vector<std::string>{};
    std::vector<std::string> allow;
    {
        std::lock_guard lock(mu_);
        if (!found.empty()) st_.ServiceAddresses = found;
        if (hp)
            for (const auto& a : st_.ServiceAddresses) allow.push_back(endpoint(a, hp->port));
        for (const auto& v : st_.Servers) {
            const config::Server& s = *v.server;
            int port = s.reality.Port == 0 ? config::kDefaultRealityPort
                                           : static_cast<int>(s.reality.Port);
            // A location the service lists with an address no host may have is left out.
            if (!config::parseHostAddress(s.IP, "server") || port < 1 || port > 65535) continue;
            std::string e = endpoint(s.IP, port);
            if (std::find(allow.begin(), allow.end(), e) == allow.end()) allow.push_back(e);
        }
        req.localNetwork = st_.settings.ShareLocalNetwork ? "" : "off";
    }
    if (allow.size() > kMaxLockdownEndpoints) allow.resize(kMaxLockdownEndpoints);
    for (size_t i = 0; i < allow.size(); ++i) req.allow += (i ? "," : "") + allow[i];
    return req;
}

Status App::SetAlwaysRequire(bool on) {
    auto reply = helperCmd(lockdownRequest(on));
    if (!reply) return wrap("always require VPN", reply.error());
    if (!reply->ok) return makeError(reply->error);
    save();  // the service's addresses
    return std::nullopt;
}

void App::setAlwaysRequireLater(bool on, std::function<void(Status)> done) {
    if (stopping_) return done(makeError("closing"));
    tasks_.spawn([this, on, done = std::move(done)] { done(SetAlwaysRequire(on)); });
}

void App::refreshLockdown() {
    bool on;
    {
        std::lock_guard lock(mu_);
        on = st_.AlwaysRequireVPN;
    }
    if (!on || stopping_) return;
    auto reply = helperCmd(lockdownRequest(true));
    if (!reply || !reply->ok)
        log::line("always require VPN: " + (reply ? reply->error : reply.error().text));
    else
        save();
}

void App::noteHelperReply(const helperproto::helperResp& r) {
    std::vector<std::string> addresses;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        changed = st_.AlwaysRequireVPN != r.alwaysRequire;
        addresses = st_.ServiceAddresses;
    }
    // Held without DNS: the service is reached by the addresses found before.
    api_.pinService(r.alwaysRequire ? servicePins(addresses) : std::vector<std::string>{});
    if (changed) mutate([&](State& s) { s.AlwaysRequireVPN = r.alwaysRequire; });
}

}  // namespace tarvik::app
