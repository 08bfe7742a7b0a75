// tarvik: the desktop program. Builds the controller, puts it into the window and runs until the
// window is closed. With a command (--status, --connect, ...) it asks the running program instead;
// a second plain launch raises the first program's window.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/cli.h"
#include "app/notes.h"
#include "common/log.h"
#include "desktop/bus_service.h"
#include "desktop/notifier.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace {

using tarvik::shell::Options;

Options windowOptions() {
    Options o;
    o.title = "Tarvik VPN";
    o.initial = {420, 660};
    o.minimum = {360, 560};
    o.maximum = {560, 900};
    o.background = {25, 19, 35, 255};
    o.translucent = false;
    o.hardwareAcceleration = true;
    o.programName = "tarvik";
    return o;
}

// What the bus and tray hooks reach; filled once the controller and the window exist. app and
// window are used on the GTK thread only; tray also from the controller's publishing threads.
struct Running {
    tarvik::app::App* app = nullptr;
    tarvik::shell::Window* window = nullptr;
    std::atomic<tarvik::shell::Tray*> tray{nullptr};
};

void raiseWindow(Running* r) {
    if (!r->window) return;
    r->window->post([](GtkWindow* w, WebKitWebView*) {
        if (!w) return;
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(w);
        tarvik::log::line("window: raised");
    });
}

// The tray's icons live where the tray host can read them: the session's runtime directory.
std::string trayIconDir() {
    const char* runtime = g_get_user_runtime_dir();
    return std::string(runtime ? runtime : g_get_user_cache_dir()) + "/tarvik-tray";
}

std::unique_ptr<tarvik::shell::Tray> openTray(Running* r) {
    tarvik::shell::TrayActions a;
    a.toggle = [r] {
        if (r->app) r->app->Toggle();
    };
    a.show = [r] { raiseWindow(r); };
    a.quit = [r] {
        tarvik::log::line("window: quit from the tray");
        if (r->window) r->window->close();
    };
    auto tray = tarvik::shell::Tray::open(std::move(a), trayIconDir());
    if (!tray) {
        tarvik::log::line(tray.error().text + " (running without a tray icon)");
        return nullptr;
    }
    return std::move(*tray);
}

tarvik::app::Control busControl(Running* r) {
    tarvik::app::Control c;
    c.state = [r] {
        return r->app ? tarvik::app::cli::controlSnapshot(r->app->GetState()) : std::string("{}");
    };
    c.connect = [r](const std::string& code) -> tarvik::Status {
        if (!r->app) return tarvik::makeError("starting");
        return r->app->startConnect(code);
    };
    c.disconnect = [r] {
        if (r->app) r->app->Disconnect();
    };
    c.raise = [r] { raiseWindow(r); };
    c.setAlwaysRequire = [r](bool on, std::function<void(tarvik::Status)> done) {
        if (!r->app) return done(tarvik::makeError("starting"));
        r->app->setAlwaysRequireLater(on, std::move(done));
    };
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    tarvik::log::setClock(tarvik::log::Clock::DateTime);

    namespace cli = tarvik::app::cli;
    auto request = cli::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::fprintf(stderr, "tarvik: %s\n%s", request.error().text.c_str(), cli::usage().c_str());
        return cli::kUsage;
    }
    if (request->verb != cli::Verb::Window) {
        // Another helper socket (tests, a helper started by hand); a path is never this long.
        std::string socket = tarvik::app::kHelperSocket;
        if (const char* s = std::getenv("TARVIK_HELPER_SOCKET"); s && *s && std::strlen(s) < 108) {
            socket = s;
        }
        const char* path = std::getenv("PATH");
        return cli::run(*request, cli::Env{socket, path ? path : ""});
    }

    // One program per session: a later launch only raises the first one's window.
    Running running;
    auto bus = tarvik::app::BusService::start(busControl(&running));
    std::unique_ptr<tarvik::app::BusService> service;
    if (!bus) {
        tarvik::log::line(bus.error().text + " (running without the command line)");
    } else if ((*bus)->role() == tarvik::app::BusService::Role::Remote) {
        tarvik::log::line("window: already running, raised it");
        return 0;
    } else {
        service = std::move(*bus);
    }

    // Declared before the controller: it sees the controller's snapshots until the end.
    std::unique_ptr<tarvik::app::Notifier> notifier = tarvik::app::Notifier::open();
    tarvik::app::Options appOptions;
    appOptions.observe = [n = notifier.get(), r = &running](const tarvik::app::State& s) {
        n->observe(s);
        if (auto* tray = r->tray.load()) {
            tray->update({s.Connection, tarvik::app::placeName(s), s.Seq, s.AlwaysRequireVPN});
        }
    };
    std::unique_ptr<tarvik::app::App> app = tarvik::app::App::NewApp(std::move(appOptions));
    running.app = app.get();

    Options options = windowOptions();
    tarvik::app::App* controller = app.get();
    options.bound.methods = tarvik::app::App::exportedMethods();
    options.bound.call = [controller](std::string_view method, const nlohmann::json& args) {
        return controller->call(method, args);
    };
    options.startup = [controller](tarvik::app::Shell* shell) { controller->startup(shell); };
    // With a tray host showing our icon, closing the window only hides it (when the setting
    // says so); the tunnel's rules for closing apply at Quit.
    options.hideOnClose = [r = &running, controller] {
        auto* tray = r->tray.load();
        return tray && tray->hostPresent() && controller->GetState().settings.KeepInTray;
    };
    options.shutdown = [controller] {
        controller->close();
        controller->shutdown();
    };

    if (auto err = tarvik::shell::initToolkit(options)) {
        tarvik::log::line("shell: " + err->text);
        return 1;
    }
    auto window = tarvik::shell::Window::open(std::move(options));
    if (!window) {
        tarvik::log::line("shell: " + window.error().text);
        return 1;
    }
    running.window = window->get();
    // No session bus, no tray host to find: the window alone, as before.
    std::unique_ptr<tarvik::shell::Tray> tray = service ? openTray(&running) : nullptr;
    running.tray = tray.get();
    if (tray) {
        tarvik::app::State s = app->GetState();
        tray->update({s.Connection, tarvik::app::placeName(s), s.Seq, s.AlwaysRequireVPN});
    }
    (*window)->run();
    service.reset();
    running.app = nullptr;
    running.window = nullptr;

    // The controller's tasks may still emit to the window and the tray: they end first.
    app.reset();
    running.tray = nullptr;
    return 0;
}
