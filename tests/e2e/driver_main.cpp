// tarvik_e2e_driver: the real controller without the window, driven one command per line.
//
//   call <Method> [<JSON array of arguments>]   -> "result <JSON>" or "error <text>"
//   state                                       -> "result <State JSON>"
//
// Every "state" event the controller emits is printed as "event state <JSON>". End of input
// runs the shutdown hooks, as closing the window does, and exits.
//
// With TARVIK_E2E_DESKTOP=1 it also does what the window does on the session bus: serves the
// command line under the program's name and shows notifications; with a DISPLAY as well, it
// shows the window's tray icon, whose menu drives this controller.
//
// Where the controller meets the machine comes from the command line, else the environment:
//   --api URL           TARVIK_E2E_API            service API base (ends in "/")
//   --site URL          TARVIK_E2E_SITE           web site base (ends in "/")
//   --echo URL          TARVIK_E2E_ECHO           IP-echo address
//   --socket PATH       TARVIK_E2E_SOCKET         helper socket
//   --installed-helper  TARVIK_E2E_INSTALLED      path whose existence means "installed"
//   --helper-copy-parent DIR  TARVIK_E2E_HELPER_COPY_PARENT  where the AppImage's helper copy
//                       gets its fresh directory
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/cli.h"
#include "app/notes.h"
#include "common/log.h"
#include "desktop/bus_service.h"
#include "desktop/notifier.h"
#include "shell/gtk_thread.h"
#include "shell/tray.h"
#include "tests/e2e/printing_shell.h"

namespace {

using tarvik::e2e::Output;

struct Flag {
    const char* name;
    const char* env;
};

constexpr Flag kFlags[] = {
    {"--api", "TARVIK_E2E_API"},
    {"--site", "TARVIK_E2E_SITE"},
    {"--echo", "TARVIK_E2E_ECHO"},
    {"--socket", "TARVIK_E2E_SOCKET"},
    {"--installed-helper", "TARVIK_E2E_INSTALLED"},
    {"--helper-copy-parent", "TARVIK_E2E_HELPER_COPY_PARENT"},
};

// Flag values by name; the environment fills what the command line left out.
tarvik::Result<std::map<std::string, std::string>> parseFlags(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (const Flag& f : kFlags) {
        if (const char* v = std::getenv(f.env); v && *v) out[f.name] = v;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool known = false;
        for (const Flag& f : kFlags) known = known || arg == f.name;
        if (!known) return tarvik::makeError("unknown argument " + std::string(arg));
        if (i + 1 >= argc) return tarvik::makeError(std::string(arg) + " needs a value");
        out[std::string(arg)] = argv[++i];
    }
    return out;
}

tarvik::app::Options optionsFrom(const std::map<std::string, std::string>& flags) {
    tarvik::app::Options o;
    auto set = [&](const char* name, std::string& field) {
        if (auto it = flags.find(name); it != flags.end()) field = it->second;
    };
    set("--api", o.endpoints.apiBase);
    set("--site", o.endpoints.siteBase);
    set("--echo", o.endpoints.ipEcho);
    set("--socket", o.socketPath);
    set("--installed-helper", o.installedHelper);
    set("--helper-copy-parent", o.helperCopyParent);
    return o;
}

// One input line: the verb, then the rest.
std::pair<std::string, std::string> splitVerb(const std::string& line) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) return {line, ""};
    return {line.substr(0, sp), line.substr(sp + 1)};
}

void answer(Output& out, const tarvik::Result<std::string>& r) {
    if (r) {
        out.line("result", r.value());
    } else {
        out.line("error", r.error().text);
    }
}

void runCommand(tarvik::app::App& app, Output& out, const std::string& line) {
    auto [verb, rest] = splitVerb(line);
    if (verb == "state") {
        answer(out, app.call("GetState", nlohmann::json::array()));
    } else if (verb == "call") {
        auto [method, argText] = splitVerb(rest);
        auto args = argText.empty() ? nlohmann::json::array()
                                    : nlohmann::json::parse(argText, nullptr, false);
        if (args.is_discarded()) {
            out.line("error", "arguments are not JSON");
            return;
        }
        answer(out, app.call(method, args));
    } else {
        out.line("error", "unknown command " + verb);
    }
}

// The bus service on a thread of its own with its own main loop; stopped before the App goes.
class BusThread {
  public:
    explicit BusThread(tarvik::app::App* app) : ctx_(g_main_context_new()) {
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this, app] { serve(app); });
    }
    ~BusThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

  private:
    void serve(tarvik::app::App* app) {
        g_main_context_push_thread_default(ctx_);
        tarvik::app::Control c;
        c.state = [app] { return tarvik::app::cli::controlSnapshot(app->GetState()); };
        c.connect = [app](const std::string& code) { return app->startConnect(code); };
        c.disconnect = [app] { app->Disconnect(); };
        c.raise = [] { tarvik::log::line("window: raised"); };
        c.setAlwaysRequire = [app](bool on, std::function<void(tarvik::Status)> done) {
            app->setAlwaysRequireLater(on, std::move(done));
        };
        auto svc = tarvik::app::BusService::start(std::move(c));
        if (!svc) {
            tarvik::log::line("driver: " + svc.error().text);
        } else {
            g_main_loop_run(loop_);
        }
        g_main_context_pop_thread_default(ctx_);
    }

    GMainContext* ctx_;
    GMainLoop* loop_;
    std::thread thread_;
};

// The tray icon on a GTK thread of its own (the driver's main thread reads commands). Its menu's
// first item toggles the controller, as in the window; Show and Quit only log.
class TrayThread {
  public:
    explicit TrayThread(tarvik::app::App* app) {
        thread_ = std::thread([this, app] { run(app); });
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return started_; });
    }
    ~TrayThread() { stop(); }

    // Ends the menu's actions and the icon's updates; called while the controller still runs.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mu_);
            tray_ = nullptr;
        }
        tarvik::shell::onGtkThread([] { gtk_main_quit(); });
        thread_.join();
    }
    TrayThread(const TrayThread&) = delete;
    TrayThread& operator=(const TrayThread&) = delete;

    // From the controller's publishing threads; update only queues work for the GTK thread.
    void update(const tarvik::app::State& s) {
        std::lock_guard lock(mu_);
        if (tray_)
            tray_->update({s.Connection, tarvik::app::placeName(s), s.Seq, s.AlwaysRequireVPN});
    }

  private:
    void run(tarvik::app::App* app) {
        bool gtk = gtk_init_check(nullptr, nullptr);
        std::unique_ptr<tarvik::shell::Tray> tray;
        if (!gtk) {
            tarvik::log::line("driver: no display, no tray");
        } else {
            tarvik::shell::TrayActions a;
            a.toggle = [app] { app->Toggle(); };
            a.show = [] { tarvik::log::line("window: raised"); };
            a.quit = [] { tarvik::log::line("window: quit from the tray"); };
            const char* runtime = g_get_user_runtime_dir();
            auto opened =
                tarvik::shell::Tray::open(std::move(a), std::string(runtime) + "/tarvik-tray");
            if (!opened) {
                tarvik::log::line("driver: " + opened.error().text);
            } else {
                tray = std::move(*opened);
            }
        }
        {
            std::lock_guard lock(mu_);
            tray_ = tray.get();
            started_ = true;
        }
        ready_.notify_all();
        if (!gtk) return;
        if (tray) {
            tarvik::app::State s = app->GetState();
            tray->update({s.Connection, tarvik::app::placeName(s), s.Seq, s.AlwaysRequireVPN});
        }
        gtk_main();
        tray.reset();
    }

    std::mutex mu_;
    std::condition_variable ready_;
    bool started_ = false;                 // under mu_
    tarvik::shell::Tray* tray_ = nullptr;  // under mu_; null once stopping
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    tarvik::log::setClock(tarvik::log::Clock::DateTime);
    auto flags = parseFlags(argc, argv);
    if (!flags) {
        tarvik::log::line("driver: " + flags.error().text);
        return 2;
    }

    const char* desktopEnv = std::getenv("TARVIK_E2E_DESKTOP");
    bool desktop = desktopEnv && std::string_view(desktopEnv) == "1";
    const char* display = std::getenv("DISPLAY");
    bool withTray = desktop && display && *display;
    std::unique_ptr<tarvik::app::Notifier> notifier;
    // Filled once the controller exists; its snapshots reach the tray through it.
    std::atomic<TrayThread*> trayThread{nullptr};
    auto options = optionsFrom(*flags);
    if (desktop) {
        notifier = tarvik::app::Notifier::open();
        options.observe = [n = notifier.get(), &trayThread](const tarvik::app::State& s) {
            n->observe(s);
            if (auto* t = trayThread.load()) t->update(s);
        };
    }

    Output out;
    tarvik::e2e::PrintingShell shell(out);
    auto app = tarvik::app::App::NewApp(std::move(options));
    app->startup(&shell);
    std::unique_ptr<BusThread> bus;
    if (desktop) bus = std::make_unique<BusThread>(app.get());
    std::unique_ptr<TrayThread> tray;
    if (withTray) {
        tray = std::make_unique<TrayThread>(app.get());
        trayThread = tray.get();
    }
    out.line("ready", std::to_string(::getpid()));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty()) runCommand(*app, out, line);
    }

    bus.reset();
    if (tray) tray->stop();
    app->close();
    app->shutdown();
    app.reset();
    // Only now: until the controller is gone, its snapshots may still reach the (stopped) tray.
    trayThread = nullptr;
    tray.reset();
    return 0;
}
