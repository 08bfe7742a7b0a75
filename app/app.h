// The controller of the desktop program: one App per process, bound to the page by the shell.
//
// Locks, always taken in this order: connMu (a whole connect or disconnect task), helperMu (a
// whole connection attempt to the helper or one exchange), saveMu (one save), mu (innermost:
// no input, output, event or other lock while it is held).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "api/client.h"
#include "app/helper_proto.h"
#include "app/limits.h"
#include "app/shell.h"
#include "app/state.h"
#include "app/tasks.h"
#include "app/unix_conn.h"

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
    std::string helperCopy;  // empty: "/tmp/tarvikd-UID"
    std::string productNamePath = "/sys/class/dmi/id/product_name";
    std::string osReleasePath = "/etc/os-release";
    std::string localtimePath = "/etc/localtime";
    int tunnelHttpPort = core::kHttpInboundPort;
    // Wall clock in milliseconds since the Unix epoch.
    std::function<int64_t()> nowMs;
    // The retry pauses. The default sleeps, and wakes early when the App is being destroyed.
    std::function<void(std::chrono::milliseconds)> pause;
    // One TCP connection attempt of the latency probe: the time it took, or none.
    std::function<std::optional<std::chrono::nanoseconds>(const std::string& host, int port,
                                                          std::chrono::milliseconds limit)>
        dialTCP;
    Limits limits;
};

class App {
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
    void CopyText(const std::string& text);
    api::Status DeleteAccount();
    void Disconnect();
    State GetState();
    void OpenAccountPage();
    void OpenSite(const std::string& path);
    void OpenSupport();
    void OpenURL(const std::string& address);
    void RefreshAll();
    void RefreshPings();
    void Select(const std::string& code);
    void SetSettings(Settings s);
    void Toggle();
    void ToggleFavorite(const std::string& code);

    // The exported methods by name, with their arguments as a JSON array; the result is JSON
    // text ("null" for none), or the error's text.
    Result<std::string> call(std::string_view method, const nlohmann::json& args);
    static const std::vector<std::string>& exportedMethods();

    // ---- shell hooks ----
    void startup(Shell* shell);  // attach, then boot on a task of its own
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
    void toast(std::string message);

    void boot();
    void loops();
    void tick();

    Status connectHelper();
    Status launchHelper();
    Result<helperResp> helperCmd(const std::string& cmd, const std::string& config,
                                 const std::string& serverIP);
    void dropHelper();  // helperMu held

    void refreshMe();
    void refreshServers();
    std::pair<int64_t, bool> measurePing(const std::string& host, int port);
    void resetAll();
    void refreshHomeIP();
    std::string deviceName() const;
    std::string osVersion() const;

    std::optional<ServerView> autoServer();
    Result<std::string> credentials();
    Result<std::string> exitIPThroughTunnel();

    void setAutostart(bool on);
    void checkUpdate();

    const std::string& storeDir() const { return storeDir_; }
    api::Client& client() { return api_; }
    int64_t generation();
    // Waits until every background task but the periodic loop has finished (tests).
    bool waitIdle(std::chrono::milliseconds timeout) { return tasks_.waitIdle(timeout); }

  private:
    explicit App(Options options);

    void publish(const State& snap);
    void pause(std::chrono::milliseconds d);
    void connectTask(std::string code);
    void disconnectTask();
    void connectFailed(const std::string& code, const Error& e);
    void report(const std::string& code, const std::string& event, const std::string& reason);
    void openSafe(const std::string& address);
    std::string env(std::string_view name) const { return opts_.getenv(name); }

    Options opts_;
    std::atomic<Shell*> ctx_{nullptr};
    api::Client api_;
    api::Context root_;  // cancelled when the App goes away; every request derives from it

    std::mutex mu_;
    State st_;
    Pings pings_;
    persisted store_;
    int64_t generation_ = 0;
    int64_t lastDown_ = 0;
    int64_t lastUp_ = 0;

    std::string storeDir_;
    std::mutex connMu_;
    std::mutex helperMu_;
    std::optional<UnixConn> helperConn_;  // with its own 4096-byte line reader
    std::mutex saveMu_;

    std::atomic<bool> stopping_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;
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

// Only http and https addresses are opened in the browser.
bool isWebAddress(std::string_view address);

}  // namespace tarvik::app
