// tarvik: the desktop program. Builds the controller, puts it into the window and runs until the
// window is closed. With a command (--status, --connect, ...) it asks the running program instead;
// a second plain launch raises the first program's window.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bus_service.h"
#include "app/cli.h"
#include "app/notifier.h"
#include "common/log.h"
#include "shell/shell.h"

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

// What the bus hooks reach; filled once the controller and the window exist, used on the GTK
// thread only.
struct Running {
    tarvik::app::App* app = nullptr;
    tarvik::shell::Window* window = nullptr;
};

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
    c.raise = [r] {
        if (!r->window) return;
        r->window->post([](GtkWindow* w, WebKitWebView*) {
            if (!w) return;
            gtk_widget_show(GTK_WIDGET(w));
            gtk_window_present(w);
            tarvik::log::line("window: raised");
        });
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
        return cli::run(*request, cli::Env{socket});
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
    appOptions.observe = [n = notifier.get()](const tarvik::app::State& s) { n->observe(s); };
    std::unique_ptr<tarvik::app::App> app = tarvik::app::App::NewApp(std::move(appOptions));
    running.app = app.get();

    Options options = windowOptions();
    tarvik::app::App* controller = app.get();
    options.bound.methods = tarvik::app::App::exportedMethods();
    options.bound.call = [controller](std::string_view method, const nlohmann::json& args) {
        return controller->call(method, args);
    };
    options.startup = [controller](tarvik::app::Shell* shell) { controller->startup(shell); };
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
    (*window)->run();
    service.reset();
    running = {};

    // The controller's tasks may still emit to the window: they end before the window does.
    app.reset();
    return 0;
}
