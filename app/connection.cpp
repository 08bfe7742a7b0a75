// The connection workflow: toggle, connect and disconnect tasks, the automatic choice, the user
// id, the exit address check and session reports.
#include "app/app.h"

#include "common/log.h"

namespace tarvik::app {

void App::Toggle() {
    std::string connection, selected;
    {
        std::lock_guard lock(mu_);
        connection = st_.Connection;
        selected = st_.Selected;
    }
    if (connection == "up" || connection == "connecting") {
        Disconnect();
        return;
    }
    std::string code = selected;
    if (code.empty() || code == "auto") {
        if (auto best = autoServer()) code = best->server->Code;
    }
    if (!code.empty()) {
        Connect(code);
        return;
    }
    toast("No location available yet");
}

std::optional<ServerView> App::autoServer() {
    std::vector<ServerView> views;
    {
        std::lock_guard lock(mu_);
        views = serverViews();
    }
    std::optional<ServerView> best;
    for (const auto& v : views) {
        if (!v.Ping) continue;
        if (!best || *v.Ping < *best->Ping ||
            (*v.Ping == *best->Ping && v.server->Load < best->server->Load)) {
            best = v;
        }
    }
    return best;
}

void App::Connect(const std::string& code) {
    tasks_.spawn([this, code] { connectTask(code); });
}

void App::Disconnect() {
    tasks_.spawn([this] { disconnectTask(); });
}

void App::Select(const std::string& code) {
    mutate([&](State& s) { s.Selected = code; });
    save();
}

void App::connectTask(std::string code) {
    std::lock_guard conn(connMu_);
    int64_t gen;
    {
        std::lock_guard lock(mu_);
        gen = ++generation_;
    }
    if (code.empty() || code == "auto") {
        auto best = autoServer();
        if (!best) {
            toast("No location available yet");
            return;
        }
        code = best->server->Code;
    }
    std::shared_ptr<const core::Server> server;
    {
        std::lock_guard lock(mu_);
        for (const auto& v : st_.Servers) {
            if (v.server->Code == code) server = v.server;  // the last one when listed twice
        }
    }
    if (!server) {
        toast("Unknown location");
        return;
    }
    mutate([&](State& s) {
        s.Selected = code;
        s.Connection = "connecting";
        s.Step = 0;
        s.ExitIP.clear();
        s.SessionStart = 0;
        s.VlipID++;
    });
    save();

    auto uuid = credentials();
    if (!uuid) return connectFailed(code, uuid.error());
    mutate([](State& s) { s.Step = 1; });

    if (auto e = connectHelper()) return connectFailed(code, *e);
    std::string config = core::XrayConfig(*uuid, *server);
    auto started = helperCmd("start", config, server->IP);
    if (!started) return connectFailed(code, started.error());
    if (!started->OK) return connectFailed(code, makeError(started->Error));
    mutate([](State& s) { s.Step = 2; });

    auto exitIP = exitIPThroughTunnel();
    if (!exitIP) return connectFailed(code, exitIP.error());
    {
        // Every task that raises the generation holds connMu, so this never changes; it is
        // the place where a request that overtakes a connect would stop it.
        std::lock_guard lock(mu_);
        if (generation_ != gen) return;
    }

    if (auto status = helperCmd("status", "", "")) {
        std::lock_guard lock(mu_);
        lastDown_ = status->Down;
        lastUp_ = status->Up;
    }
    int64_t now = opts_.nowMs();
    size_t recentMax = opts_.limits.recentMax;
    mutate([&](State& s) {
        s.Connection = "up";
        s.Step = 0;
        s.ExitIP = *exitIP;
        s.SessionStart = now;
        s.SessionDown = s.SessionUp = 0;
        s.DownMbps = s.UpMbps = 0;
        s.History.assign(kHistoryLength, 0.0);
        std::vector<std::string> recent{code};
        if (s.Recent) {
            for (const auto& r : *s.Recent) {
                if (recent.size() >= recentMax) break;
                if (r != code) recent.push_back(r);
            }
        }
        s.Recent = std::move(recent);
    });
    save();
    report(code, "connect", "");
}

void App::connectFailed(const std::string& code, const Error& e) {
    log::line("connect failed: " + e.text);
    (void)helperCmd("stop", "", "");
    mutate([](State& s) {
        s.Connection = "down";
        s.Step = 0;
    });
    toast("Connection failed: " + e.text);
    report(code, "fail", e.text.substr(0, std::min(e.text.size(), opts_.limits.failReasonBytes)));
}

void App::disconnectTask() {
    std::lock_guard conn(connMu_);
    bool wasUp;
    std::string selected;
    {
        std::lock_guard lock(mu_);
        ++generation_;
        if (st_.Connection == "down") return;
        wasUp = st_.Connection == "up";
        selected = st_.Selected;
    }
    mutate([](State& s) { s.Connection = "disconnecting"; });
    (void)helperCmd("stop", "", "");
    mutate([](State& s) {
        s.Connection = "down";
        s.Step = 0;
        s.SessionStart = 0;
        s.ExitIP.clear();
        s.DownMbps = s.UpMbps = 0;
    });
    if (wasUp && !selected.empty()) report(selected, "disconnect", "");
    refreshHomeIP();
}

void App::report(const std::string& code, const std::string& event, const std::string& reason) {
    {
        std::lock_guard lock(mu_);
        if (st_.account.DeviceToken.empty()) return;
    }
    (void)api_.Session(root_, code, event, reason);
}

Result<std::string> App::credentials() {
    {
        std::lock_guard lock(mu_);
        if (!store_.XrayUUID.empty()) return store_.XrayUUID;
    }
    auto r = api_.Credentials(root_);
    if (!r) return r.error().err;
    {
        std::lock_guard lock(mu_);
        store_.XrayUUID = r->XrayUUID;
    }
    save();
    return r->XrayUUID;
}

Result<std::string> App::exitIPThroughTunnel() {
    std::string last;
    for (int n = 1; n <= opts_.limits.exitAttempts; ++n) {
        auto ip = api_.PublicIP(root_.withTimeout(opts_.limits.exitAttempt), opts_.tunnelHttpPort);
        if (ip) return *ip;
        last = ip.error().text();
        pause(std::chrono::seconds(n));
    }
    return makeError("no answer through the tunnel (" + last + ")");
}

}  // namespace tarvik::app
