// The connection workflow as the page and boot ask for it: toggle, connect, disconnect, the
// automatic choice, the user id, the exit address check and session reports. The state machine
// (conn_machine.cpp) decides; its worker (conn_worker.cpp) does.
#include "app/app.h"

namespace tarvik::app {

void App::Toggle() {
    conn::Phase shown;
    {
        std::lock_guard lock(mu_);
        shown = st_.Connection;
    }
    // The machine decides against its own phase; the location is chosen here beforehand, and
    // only when the phase on show makes the toggle a connect, so that its notice comes at once.
    std::string code;
    if (conn::toggleMeaning(shown) == conn::ToggleMeaning::Connect) {
        code = chosenLocation();
        if (code.empty()) return;
    }
    post(conn::Toggle{code});
}

void App::connectChosen() {
    if (std::string code = chosenLocation(); !code.empty()) post(conn::Connect{code});
}

std::string App::chosenLocation() {
    std::string selected;
    bool signedIn, listed = false;
    {
        std::lock_guard lock(mu_);
        selected = st_.Selected;
        signedIn = st_.account.Activated;
        for (const auto& v : st_.Servers) listed |= v.server->Code == selected;
    }
    if (!signedIn) {
        toast("Press \"Start free\" on the Account page first");
        return "";
    }
    // A selection that has left the list falls back to the automatic choice.
    std::string code = listed ? selected : std::string();
    if (code.empty()) {
        if (auto best = autoServer()) code = best->server->Code;
    }
    if (code.empty()) toast("No location available yet");
    return code;
}

// Picks the lowest ping and breaks ties by lower load. With (ping 40, load 70), (40, 20) and (55,
// 5) the second wins; on a full tie the earlier entry stays. Servers without a measured ping are
// skipped, so the result is empty until one has been measured.
std::optional<ServerView> App::autoServer(const std::string& avoid) {
    std::vector<ServerView> views;
    {
        std::lock_guard lock(mu_);
        views = serverViews();
    }
    std::optional<ServerView> best;
    for (const auto& v : views) {
        if (!v.Ping || v.server->Code == avoid) continue;
        if (!best || *v.Ping < *best->Ping ||
            (*v.Ping == *best->Ping && v.server->Load < best->server->Load)) {
            best = v;
        }
    }
    return best;
}

void App::Connect(const std::string& code) {
    if (auto err = startConnect(code)) toast(err->text);
}

// Returns the error as text instead of showing it, which Connect then does as a toast. An empty
// result means the event was queued. connectAttempt looks the code up again, since the list can
// change before its task runs.
Status App::startConnect(const std::string& code) {
    std::string target = code;
    if (target.empty() || target == "auto") {
        auto best = autoServer();
        if (!best) return makeError("No location available yet");
        target = best->server->Code;
    }
    bool known = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& v : st_.Servers) known |= v.server->Code == target;
    }
    if (!known) return makeError("Unknown location");
    post(conn::Connect{target});
    return std::nullopt;
}

void App::Disconnect() {
    post(conn::Disconnect{});
}

void App::Reconnect() {
    post(conn::Reconnect{});
}

void App::Select(const std::string& code) {
    mutate([&](State& s) { s.Selected = code; });
    save();
}

void App::report(const std::string& code, const std::string& event, const std::string& reason) {
    {
        std::lock_guard lock(mu_);
        if (st_.account.DeviceToken.empty()) return;
    }
    std::string cut = reason.substr(0, std::min(reason.size(), opts_.limits.failReasonBytes));
    (void)api_.Session(root_, code, event, cut);
}

// The first success is stored and saved, so later connects skip the request. The request runs
// without mu_, so other users of the state do not wait for the network.
Result<std::string> App::credentials(const api::Context& ctx) {
    {
        std::lock_guard lock(mu_);
        if (!store_.XrayUUID.empty()) return store_.XrayUUID;
    }
    auto r = api_.Credentials(ctx);
    if (!r) return r.error().err;
    {
        std::lock_guard lock(mu_);
        store_.XrayUUID = r->XrayUUID;
    }
    save();
    return r->XrayUUID;
}

// Each try gets its own time limit, and the nth failure is followed by a pause of n seconds: 1, 2,
// 3. cancelJobs wakes pauses, and the check at the top of the loop then ends the tries. The final
// error carries the text of the last failure alone.
Result<std::string> App::exitIPThroughTunnel(const api::Context& ctx) {
    std::string last;
    for (int n = 1; n <= opts_.limits.exitAttempts; ++n) {
        if (ctx.cancelled()) return makeError("cancelled");
        auto ip = api_.PublicIP(ctx.withTimeout(opts_.limits.exitAttempt), opts_.tunnelHttpPort);
        if (ip) return *ip;
        last = ip.error().text();
        pause(std::chrono::seconds(n), ctx);
    }
    return makeError("no answer through the tunnel (" + last + ")");
}

}  // namespace tarvik::app
