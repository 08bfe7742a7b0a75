// Account and locations: sign-in, refreshes, the latency pass, favourites, deletion, reset and
// the home address.
#include "app/app.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/machine.h"
#include "common/text.h"

namespace tarvik::app {
namespace {

// Times the opening of one TCP connection, name lookup included, since the clock starts before
// getaddrinfo. The socket is non-blocking, so the waiting is done in poll, where both the limit
// and stop are looked at. Gives none when a step fails, the limit runs out or stop is set during
// the wait.
std::optional<std::chrono::nanoseconds> dialOnce(const std::string& host, int port,
                                                 std::chrono::milliseconds limit,
                                                 const std::atomic<bool>& stop) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + limit;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect still under way; a different
        // error is final. A connect that succeeds at once skips the wait.
        if (errno != EINPROGRESS) return std::nullopt;
        for (;;) {
            if (stop) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLOUT, 0};
            // Sleeps at most 100 ms at a time so that stop is noticed soon: 250 ms left make
            // slices of about 100, 100 and 50. A timed-out slice or EINTR goes round again with
            // the time left worked out afresh.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (r > 0) break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // poll reports the socket ready after a refused connection too; SO_ERROR tells the two
        // apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return std::nullopt;
    }
    return std::chrono::steady_clock::now() - start;
}

std::vector<Device> toDevices(const std::vector<api::DeviceInfo>& infos) {
    std::vector<Device> out;
    out.reserve(infos.size());
    for (const auto& d : infos) out.push_back(Device{d.ID, d.Platform, d.Name, d.LastSeen, d.This});
    return out;
}

}  // namespace

std::string App::deviceName() const {
    return app::deviceName(hostName(), opts_.productNamePath);
}

std::string App::osVersion() const {
    return app::osVersion(opts_.osReleasePath);
}

api::Result<std::string> App::Activate(const std::string& accountNumber) {
    // A second press while the first is under way would make a second account.
    if (activating_.exchange(true)) return makeError("already signing in");
    // Made only after the exchange above let this call in, so a refused second call leaves the
    // first one's flag alone. The destructor clears the flag on error returns too.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{activating_};
    std::string name = deviceName(), os = osVersion();
    std::string number = trimSpace(accountNumber);
    auto r = api_.Register(root_, name, os, number);
    if (!r) return r.error();
    // The client gets the token before the state says Activated, because refreshMe and
    // refreshServers send their requests once they see that flag.
    api_.setToken(r->DeviceToken);
    mutate([&](State& s) { s.account = Account{true, r->DeviceToken, r->AccountNumber}; });
    {
        // save copies the account out of st_ but leaves XrayUUID as it stands in store_, so it has
        // to be emptied here, before save writes the file.
        std::lock_guard lock(mu_);
        store_.XrayUUID.clear();  // the account may be another one
    }
    save();
    tasks_.spawn([this] { RefreshAll(); });
    return r->AccountNumber;
}

// The order matters: refreshMe may find the device signed out and reset the state, after which
// refreshServers sees no account and asks for nothing. The latency pass comes last so that it
// measures the new list.
void App::RefreshAll() {
    refreshMe();
    refreshServers();
    RefreshPings();
}

void App::refreshMe() {
    {
        std::lock_guard lock(mu_);
        if (!st_.account.Activated) return;
    }
    auto r = api_.Me(root_);
    if (!r) {
        int64_t status = r.error().status();
        if (status == 401 || status == 403) {
            resetAll();
            toast("This device was signed out");
        }
        return;
    }
    auto devices = toDevices(r->Devices);
    mutate([&](State& s) {
        s.account.AccountNumber = r->AccountNumber;
        s.Devices = std::move(devices);
    });
    save();
}

bool App::refreshServers() {
    {
        std::lock_guard lock(mu_);
        if (!st_.account.Activated) return true;  // nothing to wait for
    }
    auto r = api_.Servers(root_);
    // A failed request or an empty list keeps the locations already held and tells the caller that
    // none arrived.
    if (!r || r->Servers.empty()) return false;
    std::vector<ServerView> list;
    list.reserve(r->Servers.size());
    for (auto& s : r->Servers) list.push_back(makeServerView(std::move(s)));
    mutate([&](State& s) { s.Servers = std::move(list); });
    // While held, the locations' servers are what Connect and the latencies need to reach.
    refreshLockdown();
    return true;
}

// Best of two attempts in whole milliseconds: 41.9 ms and 38.2 ms give 38. Starting from -1 keeps
// a real 0, from a connection faster than 1 ms, apart from no answer; two failures give {-1,
// false}.
std::pair<int64_t, bool> App::measurePing(const std::string& host, int port) {
    int64_t best = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto took = opts_.dialTCP ? opts_.dialTCP(host, port, opts_.limits.probeDial)
                                  : dialOnce(host, port, opts_.limits.probeDial, stopping_);
        if (!took) continue;
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
        if (best < 0 || ms < best) best = ms;
    }
    return {best, best >= 0};
}

void App::RefreshPings() {
    std::vector<ServerView> servers;
    State snap;
    bool empty;
    {
        std::lock_guard lock(mu_);
        // Checked and set in one hold of the lock, so two passes can never both start.
        if (st_.RefreshingPings) return;
        st_.RefreshingPings = true;
        empty = st_.Servers.empty();
        snap = snapshot();
    }
    publish(snap);
    // Measuring an empty list would measure nothing: fetch it first.
    if (empty) (void)refreshServers();
    {
        std::lock_guard lock(mu_);
        servers = st_.Servers;
    }

    std::mutex resultMu;
    Pings results;
    auto probe = [&](const ServerView& v) {
        const config::Server& s = *v.server;
        int port =
            s.reality.Port == 0 ? config::kDefaultRealityPort : static_cast<int>(s.reality.Port);
        auto [ms, ok] = measurePing(s.IP, port);
        if (!ok) return;
        std::lock_guard lock(resultMu);
        results[s.Code] = ms;
    };
    std::vector<std::thread> workers;
    workers.reserve(servers.size());
    for (const auto& v : servers) {
        try {
            // The workers use servers, results and resultMu of this frame by reference, which
            // holds only because they are joined below before the frame ends.
            workers.emplace_back(probe, std::cref(v));
        } catch (...) {
            probe(v);  // no thread to be had: measure this one here
        }
    }
    for (auto& w : workers) w.join();

    {
        std::lock_guard lock(mu_);
        // A location that did not answer this time keeps its earlier latency. The merge comes
        // before the mutate so that the snapshot ending the pass already carries the new numbers.
        for (auto& [code, ms] : results) pings_[code] = ms;
    }
    mutate([](State& s) { s.RefreshingPings = false; });
}

void App::ToggleFavorite(const std::string& code) {
    mutate([&](State& s) {
        if (!s.Favorites) s.Favorites.emplace();
        auto& f = *s.Favorites;
        if (auto it = std::find(f.begin(), f.end(), code); it != f.end()) {
            f.erase(it);
        } else {
            f.push_back(code);
        }
    });
    save();
}

api::Status App::DeleteAccount() {
    if (auto e = api_.DeleteAccount(root_)) return e;
    resetAll();
    toast("Account deleted");
    return std::nullopt;
}

// Forgets the account on this side and drops the connection. The settings and the home address
// survive, because save copies them from st_ back into the emptied store_.
void App::resetAll() {
    post(conn::Disconnect{});
    api_.setToken("");
    {
        std::lock_guard lock(mu_);
        store_ = persisted{};
    }
    mutate([](State& s) {
        s.account = Account{};
        s.Devices.reset();
        s.Servers.clear();
        s.Favorites.reset();
        s.Recent.reset();
        s.Selected.clear();
    });
    save();
}

void App::refreshHomeIP() {
    tasks_.spawn([this] {
        for (int attempt = 1; attempt <= opts_.limits.homeAttempts && !stopping_; ++attempt) {
            auto ip = api_.PublicIP(root_.withTimeout(opts_.limits.homeAttempt), 0);
            if (ip) {
                mutate([&](State& s) { s.HomeIP = *ip; });
                save();
                return;
            }
            // The wait grows by 2 s each time, so three attempts are spaced by 2 s and 4 s, and
            // none follows the last.
            if (attempt < opts_.limits.homeAttempts) pause(std::chrono::seconds(2 * attempt));
        }
    });
}

}  // namespace tarvik::app
