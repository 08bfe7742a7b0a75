// The controller of the desktop program: one App per process, bound to the page by the shell.
//
// Locks, always taken in this order: the worker's lane lock (one helper command of the
// connection, in the order the machine asked for it), helperMu (a whole connection attempt to the
// helper or one exchange), saveMu (one save), mu (innermost: no input, output, event or other
// lock while it is held). The worker's queue and job locks are held only to push, pop or look up.
// publishMu is a leaf taken after mu is let go: it keeps snapshots leaving in the order taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "api/client.h"
#include "app/conn_machine.h"
#include "app/conn_worker.h"
#include "app/health.h"
#include "app/helper_proto.h"
#include "app/installed_apps.h"
#include "app/limits.h"
#include "app/shell.h"
#include "app/sleep_watch.h"
#include "app/state.h"
#include "app/tasks.h"
#include "app/unix_conn.h"
#include "config/tunnel_document.h"
#include "helperproto/command.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::app {

inline constexpr const char* kHelperSocket = "/run/tarvik/tarvikd.sock";
inline constexpr const char* kInstalledHelper = "/usr/libexec/tarvik/tarvikd";

// Where the controller meets the machine. The defaults are the program's; tests replace what
// would need root, the network or real waiting.
struct Options {
    api::Endpoints endpoints = api::defaultEndpoints();
    api::Getenv getenv = api::processGetenv;
    std::string socketPath = kHelperSocket;
    std::string installedHelper = kInstalledHelper;
    // Where the AppImage's helper copy gets a fresh directory of its own; empty: "/tmp".
    std::string helperCopyParent;
    std::string productNamePath = "/sys/class/dmi/id/product_name";
    std::string osReleasePath = "/etc/os-release";
    std::string localtimePath = "/etc/localtime";
    int tunnelHttpPort = config::kHttpInboundPort;
    // Wall clock in milliseconds since the Unix epoch.
    std::function<int64_t()> nowMs;
    // The retry pauses. The default sleeps, and wakes early when the App is being destroyed.
    std::function<void(std::chrono::milliseconds)> pause;
    // One TCP connection attempt of the latency probe: the time it took, or none.
    std::function<std::optional<std::chrono::nanoseconds>(const std::string& host, int port,
                                                          std::chrono::milliseconds limit)>
        dialTCP;
    Limits limits;
    // Listen for wake-ups from suspend on the system bus.
    bool watchSleep = true;
    // Sees every snapshot the page is sent, on the publishing thread (notifications, the tray).
    std::function<void(const State&)> observe;
};

class App : private ConnHost {
  public:
    // Builds the controller and loads the store.
    static std::unique_ptr<App> NewApp(Options options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- exported: bound to the page ----
    api::Result<std::string> Activate(const std::string& accountNumber);
    std::string CheckForUpdates();
    void Connect(const std::string& code);
    // Connect for callers that want the refusal rather than a toast (the command line).
    Status startConnect(const std::string& code);
    void CopyText(const std::string& text);
    api::Status DeleteAccount();
    void Disconnect();
    State GetState();
    void Reconnect();
    void OpenAccountPage();
    void OpenSite(const std::string& path);
    void OpenSupport();
    void OpenURL(const std::string& address);
    void RefreshAll();
    void RefreshPings();
    void Select(const std::string& code);
    void SetSettings(Settings s);
    // Always require VPN: asks tarvikd to hold the machine whenever no tunnel is up (or to stop
    // doing so), with what this program needs to connect while held.
    Status SetAlwaysRequire(bool on);
    // The same on a task of its own; done gets the outcome there (the command line's call).
    void setAlwaysRequireLater(bool on, std::function<void(Status)> done);
    void Toggle();
    void ToggleFavorite(const std::string& code);
    // Split tunnelling: the user's programs that bypass the tunnel live with tarvikd; these ask
    // it to change the list (a program by its path, with its desktop entry's id when it was
    // chosen from the installed applications) and answer once it did or refused.
    Status SplitAdd(const std::string& path, const std::string& desktop);
    Status SplitRemove(const std::string& path);
    Status SetSplitWhileBlocked(bool on);
    // The installed applications with their icons; tarvikd's list is asked for again with them,
    // so that a change made on the command line shows.
    std::vector<ListedApp> ListApplications();

    // The exported methods by name, with their arguments as a JSON array; the result is JSON
    // text ("null" for none), or the error's text.
    Result<std::string> call(std::string_view method, const nlohmann::json& args);
    static const std::vector<std::string>& exportedMethods();

    // ---- shell hooks ----
    void startup(Shell* shell);  // attach, then boot on a task of its own
    // The window is going: every task is cancelled at once, and no helper is launched or asked
    // for anything from now on.
    void close();
    void shutdown();
    // From now on every mutate emits "state" through the shell.
    void attach(Shell* shell) { ctx_.store(shell); }

    // ---- internal: the lifecycle, the loop and tests call these ----
    void load();
    void save();
    template <class F>
    void mutate(F&& change);
    State snapshot();                       // mu held
    std::vector<ServerView> serverViews();  // mu held
    void toast(std::string message) override;

    void boot();
    void loops();
    void tick();

    Status connectHelper();
    // Starts the helper; gives the directory of its AppImage copy (empty when there is none),
    // to be removed once the helper answered or the wait for it ended.
    Result<std::string> launchHelper();
    // The helper is the installed system service (not an AppImage's pkexec helper): its service
    // manager brings it back after a restart, and reaching it again needs no password.
    bool serviceMode() const;
    HelperResult helperCmd(helperproto::Command cmd, const std::string& config,
                           const std::string& serverIP);
    HelperResult helperCmd(const helperproto::helperReq& req);
    HelperResult exchange(const helperproto::helperReq& req);  // one line each way, helperMu
    // Always require VPN (lockdown.cpp): the request with the allowances; sent again when what
    // they hold changed; the helper's word on it, taken from every reply.
    helperproto::helperReq lockdownRequest(bool on);
    void refreshLockdown();
    void noteHelperReply(const helperproto::helperResp& r);
    std::vector<std::string> servicePins(const std::vector<std::string>& addresses) const;
    // Split tunnelling (split.cpp): the list asked for (only of a helper that answers), and
    // tarvikd's word on it, taken from every reply to a split command.
    void refreshSplit();
    void noteSplitReply(const helperproto::helperResp& r);
    void dropHelper();  // helperMu held
    bool dialHelper();  // helperMu held: one attempt at the socket, kept when it answers

    void refreshMe();
    bool refreshServers();  // true when a list arrived
    std::pair<int64_t, bool> measurePing(const std::string& host, int port);
    void resetAll();
    void refreshHomeIP();
    std::string deviceName() const;
    std::string osVersion() const;

    std::optional<ServerView> autoServer(const std::string& avoid = "");
    Result<std::string> credentials(const api::Context& ctx);
    Result<std::string> exitIPThroughTunnel(const api::Context& ctx);

    // Hands an event to the connection's state machine.
    void post(conn::Event e) { worker_.post(std::move(e)); }

    void setAutostart(bool on);
    void checkUpdate();

    const std::string& storeDir() const { return storeDir_; }
    api::Client& client() { return api_; }
    int64_t generation();
    // Waits until every background task but the periodic loop has finished and the machine has
    // nothing left to do (tests).
    bool waitIdle(std::chrono::milliseconds timeout);

  private:
    explicit App(Options options);

    void publish(const State& snap);
    void pause(std::chrono::milliseconds d);
    void pause(std::chrono::milliseconds d, const api::Context& ctx) override;
    void report(const std::string& code, const std::string& event, const std::string& reason);
    void bootServers(bool adopted);
    void afterList(bool adopted);  // latencies, then "Connect on launch"
    void connectChosen();          // the selected location, or the automatic choice
    // The selected location, or the automatic choice; empty, with a notice why, when none.
    std::string chosenLocation();

    // The connection worker's host (connect_attempt.cpp; awaitHelper in helper_client.cpp).
    void showStep(const conn::Machine& m, const std::vector<conn::Action>& actions) override;
    void attempt(const conn::StartConnect& a, const api::Context& ctx) override;
    HelperResult stopTunnel(bool mayLaunch) override;
    // Dials a restarted helper (never launches it) until it answers, then posts HelperBack.
    void awaitHelper(uint64_t job, const api::Context& ctx) override;
    void report(const conn::SendReport& r) override;
    void sessionRecorded() override;
    void sessionCleared() override;
    void checkTunnel() override;
    void jobsCancelled() override;
    // State changes that go out in the same snapshot as the phase (mu held).
    void recordUp(State& s, const conn::RecordUp& r, int64_t now);
    void clearSession(State& s);
    // The health of a running tunnel (lifecycle.cpp; its checks in health.cpp).
    void watchHealth(const helperproto::helperResp& status);
    void probeTunnel();
    void openSafe(const std::string& address);
    // A closing program starts nothing: without a search path no launcher can be found.
    std::string env(std::string_view name) const {
        if (stopping_ && name == "PATH") return {};
        return opts_.getenv(name);
    }

    Options opts_;
    std::atomic<Shell*> ctx_{nullptr};
    api::Client api_;
    api::Context root_;  // cancelled when the App goes away; every request derives from it

    std::mutex mu_;
    State st_;
    Pings pings_;
    persisted store_;
    int64_t snapshots_ = 0;  // under mu_: the last snapshot's Seq
    int64_t lastDown_ = 0;
    int64_t lastUp_ = 0;

    std::string storeDir_;
    std::mutex helperMu_;
    std::optional<UnixConn> helperConn_;  // with its own 4096-byte line reader
    std::mutex saveMu_;
    std::mutex publishMu_;
    int64_t published_ = 0;  // under publishMu_: the newest Seq sent out

    HealthWatch health_;       // under mu
    int64_t netChanges_ = -1;  // under mu
    std::atomic<bool> probing_{false};
    std::atomic<bool> activating_{false};

    std::mutex sleepMu_;
    std::unique_ptr<SleepWatch> sleepWatch_;  // from startup until close

    std::atomic<bool> stopping_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    ConnWorker worker_{*this, stopping_};
    Tasks tasks_;  // last: joined before the members above go away
};

template <class F>
void App::mutate(F&& change) {
    State snap;
    {
        std::lock_guard lock(mu_);
        change(st_);
        snap = snapshot();
    }
    publish(snap);
}

// a is newer than b: dotted numbers compared part by part, missing parts counting as 0.
bool newer(std::string_view a, std::string_view b);

// The Exec value of a desktop entry for one program path: quoted by the desktop entry rules
// when, and only when, it holds a reserved character.
std::string desktopExec(std::string_view program);

// The commands that change or show the split list; their replies carry it.
bool isSplitCommand(helperproto::Command c);

// Only http and https addresses are opened in the browser.
bool isWebAddress(std::string_view address);

}  // namespace tarvik::app
