// A controller wired to fakes: the service, web site and IP-echo on one loopback HTTP server
// (which also stands in for the tunnel's HTTP proxy), a helper on a unix socket in a temporary
// directory, a recording shell, a fixed clock and pauses that are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "tests/fakes/fake_helper.h"
#include "tests/fakes/http_server.h"

namespace tarvik::app::testing {

using namespace std::chrono_literals;
using fakes::Answer;
using nlohmann::json;

// The body is sent as it is given, so a test can also pass an empty or broken one.
inline Answer jsonAnswer(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json"}};
    return a;
}

// How long a test waits for the controller's background work or for a condition to hold: far
// more than any of it takes, even on a loaded machine, so that only a hang runs into it.
inline constexpr std::chrono::seconds kWait{30};

// Polls until p() holds; bounded in time.
template <class P>
bool eventually(P p, std::chrono::milliseconds timeout = kWait) {
    // The steady clock keeps the limit right even if the system time is changed during the run.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return p();
}

// Keeps everything the app sends to its shell, in order. Calls may come from the app's threads
// while the test reads, so one mutex guards all the lists, and the readers hand out copies rather
// than references.
class RecordingShell : public Shell {
  public:
    void emit(std::string_view name, std::string_view body) override {
        std::lock_guard lock(mu_);
        // Copies both views into strings, since the text behind them need not outlive the call.
        events_.emplace_back(name, body);
    }
    void openURL(const std::string& address) override {
        std::lock_guard lock(mu_);
        opened_.push_back(address);
    }
    void setClipboard(const std::string& text) override {
        std::lock_guard lock(mu_);
        clipboard_.push_back(text);
    }
    size_t eventCount() {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    std::vector<json> states() {
        std::lock_guard lock(mu_);
        std::vector<json> out;
        for (auto& [n, b] : events_) {
            // Events with other names count in eventCount but are skipped here.
            if (n == "state") out.push_back(json::parse(b));
        }
        return out;
    }
    // Leaves the locking to states(); taking mu_ here as well would deadlock, because std::mutex
    // cannot be locked twice by one thread. Gives a null value when no state has been sent.
    json last() {
        auto s = states();
        return s.empty() ? json() : s.back();
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }
    std::vector<std::string> clipboard() {
        std::lock_guard lock(mu_);
        return clipboard_;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<std::string> opened_, clipboard_;
};

struct Location {
    // Most tests need only a code and a country, so {"a", "A"} is enough and a third value sets
    // the load. Port 0 stands for the usual 443 when latencies are scripted.
    Location(std::string c, std::string country, int64_t l = 0, int64_t p = 0,
             std::string address = "")
        : code(std::move(c)),
          countryName(std::move(country)),
          load(l),
          port(p),
          ip(std::move(address)) {}
    std::string code, countryName;
    int64_t load;
    int64_t port;
    std::string ip;  // empty: 192.0.2.N by position
};

inline std::string serversBody(const std::vector<Location>& locs) {
    json list = json::array();
    for (const auto& l : locs) {
        list.push_back(
            {{"code", l.code},
             {"country", "xx"},
             {"country_name", l.countryName},
             {"city", "City"},
             {"ip", l.ip},
             {"tags", json::array()},
             {"load", l.load},
             {"reality",
              {{"port", l.port}, {"public_key", "pk"}, {"short_id", "ab"}, {"sni", "sni.test"}}}});
    }
    return json{{"servers", list}}.dump();
}

// Builds the fakes and the options that point an App at them. The app is created by each test, not
// by SetUp, so the store, the environment and the limits can be prepared first.
class AppTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    fakes::FakeHttpServer web;
    std::unique_ptr<fakes::FakeHelper> helper;
    RecordingShell shell;
    std::map<std::string, std::string> env;
    // Guards the pauses, which the app's threads append to; the hook is read under it too.
    std::mutex pauseMu;
    std::vector<std::chrono::milliseconds> pauses;
    // Runs in place of each pause. While it is empty, pauses take no time at all.
    std::function<void(std::chrono::milliseconds)> onPause;
    std::mutex dialMu;
    // Scripted probe attempts per host, taken in order; a host without a script fails.
    std::map<std::string, std::vector<std::optional<int64_t>>> dials;
    std::unique_ptr<App> app;

    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tarvik-app-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "bin");
        env["HOME"] = (dir / "home").string();
        env["PATH"] = (dir / "bin").string();  // no pkexec unless a test puts one there
        web.route("GET", "/ip?format=json", jsonAnswer(200, R"({"ip":"198.51.100.1"})"));
        // A client sends an HTTP proxy the full address as the request target. The same server can
        // therefore tell a request through the tunnel from a direct one and answer with a
        // different address.
        web.route("GET", tunnelTarget(), jsonAnswer(200, R"({"ip":"203.0.113.5"})"));
        web.route("GET", "/api/v1/credentials", jsonAnswer(200, R"({"xray_uuid":"uuid-1"})"));
        web.route("POST", "/api/v1/session", jsonAnswer(200, R"({"ok":true})"));
        web.route("GET", "/site/downloads/latest-linux.json",
                  jsonAnswer(200, R"({"version":"0.4.3"})"));
    }

    void TearDown() override {
        // The app goes first because it still uses the helper, the shell and the callbacks tied to
        // this fixture. The directory goes last, as it holds the helper's socket and the store.
        app.reset();
        helper.reset();
        std::filesystem::remove_all(dir);
    }

    std::string socketPath() const { return (dir / "tarvikd.sock").string(); }
    std::string storePath() const { return (dir / "home/.config/tarvik/state.json").string(); }
    // The exit address request as the tunnel's HTTP proxy sees it.
    std::string tunnelTarget() const { return web.url("/ip?format=json"); }

    void startHelper() { helper = std::make_unique<fakes::FakeHelper>(socketPath()); }

    // The callbacks capture this fixture, so an App built from them must not outlive it.
    Options options() {
        Options o;
        o.endpoints = {web.url("/api/"), web.url("/site/"), web.url("/ip")};
        o.getenv = [this](std::string_view k) {
            // Looked up on each call, so a test may change env after the app exists. An unset
            // variable reads as an empty string.
            auto it = env.find(std::string(k));
            return it == env.end() ? std::string() : it->second;
        };
        o.socketPath = socketPath();
        // These four paths stay inside the temporary directory, so the results do not depend on
        // the machine. SetUp creates none of them.
        o.helperCopyParent = (dir / "tmp").string();
        o.installedHelper = (dir / "installed-tarvikd").string();
        o.productNamePath = (dir / "product_name").string();
        o.osReleasePath = (dir / "os-release").string();
        o.tunnelHttpPort = web.port();
        o.nowMs = [] { return int64_t{1714557600000}; };
        o.pause = [this](std::chrono::milliseconds d) {
            std::function<void(std::chrono::milliseconds)> hook;
            {
                // The hook is copied under the lock but run after it is released; otherwise a hook
                // that sleeps would block recordedPauses and other pausing threads.
                std::lock_guard lock(pauseMu);
                pauses.push_back(d);
                hook = onPause;
            }
            if (hook) hook(d);
        };
        o.dialTCP = [this](const std::string& host, int port,
                           std::chrono::milliseconds) -> std::optional<std::chrono::nanoseconds> {
            std::lock_guard lock(dialMu);
            // Looking up an unknown host adds an empty script, which counts as a failed attempt.
            auto& script = dials[host + ":" + std::to_string(port)];
            if (script.empty()) return std::nullopt;
            // Each attempt uses up one entry. An entry without a value is a scripted failure, and
            // once the list is empty every further attempt fails.
            auto v = script.front();
            script.erase(script.begin());
            if (!v) return std::nullopt;
            return std::chrono::milliseconds(*v);
        };
        o.limits.helperDial = 200ms;
        o.watchSleep = false;  // the machine's own bus stays out of the tests
        return o;
    }

    void writeStore(const std::string& text) {
        std::filesystem::create_directories(dir / "home/.config/tarvik");
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before an app reads it.
        std::ofstream(storePath()) << text;
    }
    std::string readStore() const {
        // A store that was never written reads as an empty string.
        std::ifstream f(storePath());
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Any extra text must begin with a comma, since it follows the account object:
    // ,"selected":"auto" adds a second top-level field.
    void signedInStore(const std::string& extra = "") {
        writeStore(
            R"({"account":{"activated":true,"deviceToken":"tok-1","accountNumber":"1111 2222"})" +
            extra + "}");
    }

    void makeApp() { app = App::NewApp(options()); }

    // An activated app with these locations loaded and their latencies measured.
    void appWithLocations(std::vector<Location> locs,
                          const std::map<std::string, int64_t>& latency) {
        for (size_t i = 0; i < locs.size(); ++i) {
            if (locs[i].ip.empty()) locs[i].ip = "192.0.2." + std::to_string(i + 1);
        }
        web.route("GET", "/api/v1/servers", jsonAnswer(200, serversBody(locs)));
        for (const auto& l : locs) {
            auto it = latency.find(l.code);
            // No script means that the probes fail, which leaves the location without a latency.
            if (it == latency.end()) continue;
            std::lock_guard lock(dialMu);
            // Two equal entries serve two attempts: 20 becomes 20, 20. Later probes of the same
            // address fail unless the test adds more.
            dials[l.ip + ":" + std::to_string(l.port == 0 ? 443 : l.port)] = {it->second,
                                                                              it->second};
        }
        // Keeps an app the test has already built with its own options.
        if (!app) makeApp();
        // The server list has to be loaded before its locations can be measured.
        app->refreshServers();
        app->RefreshPings();
    }

    std::vector<std::chrono::milliseconds> recordedPauses() {
        std::lock_guard lock(pauseMu);
        return pauses;
    }

    static mode_t modeOf(const std::string& path) {
        // Starts zeroed, so a path that does not exist gives mode 0.
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Drops the file type and keeps the permission bits, including setuid, setgid and sticky.
        return st.st_mode & 07777;
    }
};

}  // namespace tarvik::app::testing
