// The program's side of the connection's worker: a connect attempt from the location to the
// exit address, the stop, and the state each step of the machine shows.
#include "app/app.h"

#include "common/log.h"
#include "config/resolvers.h"

namespace tarvik::app {

void App::showStep(const conn::Machine& m, const std::vector<conn::Action>& actions) {
    bool working = m.phase == conn::Phase::Connecting || m.phase == conn::Phase::Reconnecting;
    int64_t now = opts_.nowMs();
    // "up" never shows without its exit address, nor "down" with the old one.
    mutate([&](State& s) {
        s.Connection = m.phase;
        s.Stage = working ? std::optional(m.stage) : std::nullopt;
        s.Reason = m.reason;
        s.Attempt = m.attempt;
        for (const auto& a : actions) {
            if (auto* up = std::get_if<conn::RecordUp>(&a)) recordUp(s, *up, now);
            if (std::holds_alternative<conn::ClearSession>(a)) clearSession(s);
        }
    });
}

HelperResult App::stopTunnel(bool mayLaunch) {
    if (!mayLaunch) {
        std::lock_guard helper(helperMu_);
        if (!helperConn_) return makeError("helper: not connected");
    }
    return helperCmd(helperproto::Command::Stop, "", "");
}

void App::report(const conn::SendReport& r) {
    report(r.code, r.event, r.reason);
}

void App::sessionRecorded() {
    save();  // the state itself went out with the phase
}

void App::sessionCleared() {
    api_.dropConnections();
    if (!stopping_) refreshHomeIP();
}

void App::checkTunnel() {
    probeTunnel();
}

void App::jobsCancelled() {
    // Pauses of the cancelled jobs wake up.
    { std::lock_guard lock(stopMu_); }
    stopCv_.notify_all();
}

void App::attempt(const conn::StartConnect& a, const api::Context& ctx) {
    uint64_t job = a.job;
    std::string code = a.code;
    const std::string& avoid = a.avoid;
    auto failed = [&](const std::string& c, const std::string& why) {
        if (ctx.cancelled()) return;
        log::line("connect failed: " + why);
        post(conn::Failed{job, c, why});
    };
    if (code.empty() || code == "auto") {
        auto best = autoServer(avoid);
        if (!best) return failed("", "no location available yet");
        code = best->server->Code;
    }
    std::shared_ptr<const config::Server> server;
    {
        std::lock_guard lock(mu_);
        for (const auto& v : st_.Servers) {
            if (v.server->Code == code) server = v.server;  // the last one when listed twice
        }
    }
    if (!server) return failed("", "unknown location " + code);
    mutate([&](State& s) {
        s.Selected = code;
        s.VlipID++;
    });
    save();

    auto uuid = credentials(ctx);
    if (ctx.cancelled()) return;
    if (!uuid) return failed(code, uuid.error().text);
    post(conn::Progress{job, conn::Stage::Helper});

    helperproto::helperReq start = helperproto::forCommand(
        helperproto::Command::Start, config::XrayConfig(*uuid, *server), server->IP);
    {
        std::lock_guard lock(mu_);
        start.localNetwork = st_.settings.ShareLocalNetwork ? "" : "off";
        start.dns = config::joinResolvers(st_.settings.CustomDNS);  // checked when set
    }
    auto started = worker_.onLane(
        [this, start]() -> HelperResult {
            if (auto e = connectHelper()) return *e;
            return helperCmd(start);
        },
        ctx, true);
    if (ctx.cancelled()) return;
    if (!started) return failed(code, started.error().text);
    if (!started->ok) return failed(code, started->error);
    post(conn::Progress{job, conn::Stage::Exit});

    auto exitIP = exitIPThroughTunnel(ctx);
    if (ctx.cancelled()) return;
    if (!exitIP) return failed(code, exitIP.error().text);

    auto status = worker_.onLane([this] { return helperCmd(helperproto::Command::Status, "", ""); },
                                 ctx, true);
    if (ctx.cancelled()) return;
    if (status && status->ok) {
        std::lock_guard lock(mu_);
        lastDown_ = status->down;
        lastUp_ = status->up;
    }
    post(conn::Up{job, code, *exitIP});
}

void App::recordUp(State& s, const conn::RecordUp& r, int64_t now) {
    s.ExitIP = r.exitIP;
    if (r.fresh || s.SessionStart == 0) {
        s.SessionStart = now;
        s.SessionDown = s.SessionUp = 0;
        s.DownMbps = s.UpMbps = 0;
        s.History.assign(kHistoryLength, 0.0);
    }
    std::vector<std::string> recent{r.code};
    if (s.Recent) {
        for (const auto& c : *s.Recent) {
            if (recent.size() >= opts_.limits.recentMax) break;
            if (c != r.code) recent.push_back(c);
        }
    }
    s.Recent = std::move(recent);
    resetHealth(health_, HealthWatch::Clock::now(), lastUp_, lastDown_);
}

void App::clearSession(State& s) {
    s.SessionStart = 0;
    s.ExitIP.clear();
    s.DownMbps = s.UpMbps = 0;
}

}  // namespace tarvik::app
