// The App itself and its state operations: load, save, mutate, snapshot, toast.
#include "app/app.h"

#include <sys/stat.h>

#include <thread>

#include "app/files.h"
#include "app/version.h"

namespace tarvik::app {
namespace {

// Builds the controller, loads the stored state and carries later changes to the page and to disk.
// st_ is the live state and store_ its stored form: load fills both, and save brings store_ up to
// date from st_ before writing it. Snapshots are built under mu_ and published after it is
// released. The two long-lived workers start after load, and close tells them to stop before the
// destructor joins them.
constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
constexpr const char* kStoreFile = "state.json";

api::Client::Options clientOptions(const Options& o) {
    api::Client::Options c;
    c.endpoints = o.endpoints;
    c.getenv = o.getenv;
    c.localtimePath = o.localtimePath;
    return c;
}

}  // namespace

std::unique_ptr<App> App::NewApp(Options options) {
    std::unique_ptr<App> a(new App(std::move(options)));
    a->load();
    App* self = a.get();
    self->worker_.start(self->tasks_);
    return a;
}

App::App(Options options)
    : opts_(std::move(options)), api_(std::string(kVersion), clientOptions(opts_)) {
    if (!opts_.nowMs) {
        opts_.nowMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
    storeDir_ = storeDirFor(opts_.getenv);
    st_.Version = std::string(kVersion);
    st_.XrayVersion = xrayVersion();
    st_.IsAppImage = !env("APPIMAGE").empty();
}

App::~App() {
    close();
    tasks_.joinAll();
}

void App::close() {
    if (stopping_.exchange(true)) return;
    root_.cancel();
    {
        std::lock_guard lock(sleepMu_);
        sleepWatch_.reset();
    }
    worker_.close();
}

void App::pause(std::chrono::milliseconds d) {
    pause(d, root_);
}

void App::pause(std::chrono::milliseconds d, const api::Context& ctx) {
    if (stopping_ || ctx.cancelled()) return;
    if (opts_.pause) {
        // A replacement pause is not interrupted; cancellation is checked only before it starts.
        opts_.pause(d);
        return;
    }
    std::unique_lock lock(stopMu_);
    stopCv_.wait_for(lock, d, [&] { return stopping_.load() || ctx.cancelled(); });
}

void App::load() {
    auto text = readFile(joinPath(storeDir_, kStoreFile));
    if (!text) return;
    persisted p = decodeStore(*text);
    {
        std::lock_guard lock(mu_);
        store_ = p;
        st_.account = p.account;
        st_.settings = p.settings;
        st_.Selected = p.Selected;
        st_.Favorites = p.Favorites;
        st_.Recent = p.Recent;
        st_.HomeIP = p.HomeIP;
        st_.ServiceAddresses = p.ServiceAddresses;
    }
    api_.setToken(p.account.DeviceToken);
}

void App::save() {
    // Serialised: one save's encoding and writing end before the next one's encoding starts.
    std::lock_guard serial(saveMu_);
    persisted copy;
    {
        std::lock_guard lock(mu_);
        store_.account = st_.account;
        store_.settings = st_.settings;
        store_.Selected = st_.Selected;
        store_.Favorites = st_.Favorites;
        store_.Recent = st_.Recent;
        store_.HomeIP = st_.HomeIP;
        store_.ServiceAddresses = st_.ServiceAddresses;
        copy = store_;
    }
    // Failures leave the old file in place; the state in memory stays right.
    (void)writeFileAtomic(storeDir_, kStoreFile, encodeStore(copy), kStoreFileMode, kStoreDirMode);
}

std::vector<ServerView> App::serverViews() {
    return app::serverViews(st_.Servers, st_.Favorites, pings_);
}

State App::snapshot() {
    // Must come before the move below, since the views are built from st_.Servers.
    std::vector<ServerView> views = serverViews();
    // Copy everything but the raw list, which the views replace.
    std::vector<ServerView> raw = std::move(st_.Servers);
    State s = st_;
    st_.Servers = std::move(raw);
    s.Servers = std::move(views);
    // Publishing happens outside mu_, so snapshots can arrive out of order; the higher Seq is the
    // newer one.
    s.Seq = ++snapshots_;
    return s;
}

State App::GetState() {
    std::lock_guard lock(mu_);
    return snapshot();
}

void App::publish(const State& snap) {
    // Snapshots are taken under mu but published after it is let go, on whichever thread made
    // the change: two of them can cross on the way out. Each one is whole, so one that arrives
    // after a newer one is stale and goes nowhere; otherwise the window could go on showing a
    // phase the controller has already left.
    std::lock_guard order(publishMu_);
    if (snap.Seq != 0 && snap.Seq <= published_) return;
    published_ = snap.Seq;
    if (opts_.observe) opts_.observe(snap);
    Shell* shell = ctx_.load();
    if (!shell) return;
    shell->emit("state", toJson(snap));
}

void App::toast(std::string message) {
    mutate([&](State& s) {
        s.Toast = std::move(message);
        // The new ID tells a repeated message with the same text from the one before.
        s.ToastID++;
    });
}

bool App::waitIdle(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Tasks post events and events start tasks: idle is both at once, twice in a row.
    int calm = 0;
    while (std::chrono::steady_clock::now() < end) {
        bool idle =
            worker_.idle() && tasks_.waitIdle(std::chrono::milliseconds(0)) && worker_.idle();
        calm = idle ? calm + 1 : 0;
        if (calm >= 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int64_t App::generation() {
    return worker_.generation();
}

}  // namespace tarvik::app
