// tarvik: the desktop program. Builds the controller, puts it into the window and runs until the
// window is closed. Reads no command line.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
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

}  // namespace

int main() {
    tarvik::log::setClock(tarvik::log::Clock::DateTime);

    std::unique_ptr<tarvik::app::App> app = tarvik::app::App::NewApp();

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
    (*window)->run();

    // The controller's tasks may still emit to the window: they end before the window does.
    app.reset();
    return 0;
}
