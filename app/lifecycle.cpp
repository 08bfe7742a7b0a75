// Start-up, the boot sequence, the periodic loop and its one-second tick.
#include "app/app.h"

#include <algorithm>

#include "app/timer.h"

namespace tarvik::app {

void App::startup(Shell* shell) {
    attach(shell);
    tasks_.spawn([this] { boot(); });
}

void App::boot() {
    refreshHomeIP();
    (void)connectHelper();  // a failure already shows in HelperError

    if (auto status = helperCmd("status", "", ""); status && status->Running) {
        auto since = parseRFC3339Millis(status->Since);
        mutate([&](State& s) {
            s.Connection = "up";
            if (since) s.SessionStart = *since;
        });
        {
            std::lock_guard lock(mu_);
            lastDown_ = status->Down;
            lastUp_ = status->Up;
        }
        tasks_.spawn([this] {
            auto ip = api_.PublicIP(root_, opts_.tunnelHttpPort);
            if (ip) mutate([&](State& s) { s.ExitIP = *ip; });
        });
    }

    bool activated;
    {
        std::lock_guard lock(mu_);
        activated = st_.account.Activated;
    }
    if (activated && !stopping_) {
        RefreshAll();
        std::string selected;
        bool autoConnect;
        {
            std::lock_guard lock(mu_);
            autoConnect =
                st_.settings.AutoConnect && st_.Connection == "down" && !st_.Selected.empty();
            selected = st_.Selected;
        }
        if (autoConnect) Connect(selected);
    }
    tasks_.spawn([this] { loops(); }, /*longLived=*/true);
    tasks_.spawn([this] { checkUpdate(); });
}

void App::loops() {
    auto start = PeriodicTimer::Clock::now();
    PeriodicTimer second(start, opts_.limits.tick);
    PeriodicTimer refresh(start, opts_.limits.serverRefresh);
    int64_t refreshes = 0;
    while (!stopping_) {
        auto due = std::min(second.due(), refresh.due());
        {
            std::unique_lock lock(stopMu_);
            stopCv_.wait_until(lock, due, [&] { return stopping_.load(); });
        }
        if (stopping_) return;
        auto now = PeriodicTimer::Clock::now();
        if (second.ready(now)) {
            second.take(now);
            tick();
        } else if (refresh.ready(now)) {
            refresh.take(now);
            refreshServers();
            if (++refreshes % opts_.limits.pingsEveryRefreshes == 0) RefreshPings();
        }
    }
}

void App::tick() {
    {
        std::lock_guard lock(mu_);
        if (st_.Connection != "up") return;
    }
    auto status = helperCmd("status", "", "");
    if (!status || !status->Running) {
        mutate([](State& s) {
            s.Connection = "down";
            s.SessionStart = 0;
            s.ExitIP.clear();
        });
        toast("VPN was turned off by the system");
        api_.dropConnections();
        refreshHomeIP();
        return;
    }
    int64_t dDown, dUp;
    {
        std::lock_guard lock(mu_);
        dDown = std::max<int64_t>(0, status->Down - lastDown_);
        dUp = std::max<int64_t>(0, status->Up - lastUp_);
        lastDown_ = status->Down;
        lastUp_ = status->Up;
    }
    mutate([&](State& s) {
        s.DownMbps = static_cast<double>(dDown) * 8 / 1000000;
        s.UpMbps = static_cast<double>(dUp) * 8 / 1000000;
        s.SessionDown += dDown;
        s.SessionUp += dUp;
        s.History.erase(s.History.begin());
        s.History.push_back(s.DownMbps);
    });
}

}  // namespace tarvik::app
