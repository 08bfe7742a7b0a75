// The web-view shell: one GTK 3 window holding a WebKitGTK view of the embedded page, with the
// controller's methods bound into the page and events sent back to it.
//
// Threads: open, run and the destructor belong to the thread that called initToolkit (the GTK
// thread). emit, openURL, setClipboard, post, evaluate, snapshot and close may be called from
// any thread; they hand their work to the GTK thread. Calls from the page run on threads of the
// shell's call pool, never on the GTK thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/shell.h"
#include "common/error.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tarvik::shell {

struct Size {
    int width = 0;
    int height = 0;
};

struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
};

// The object bound to the page: its methods by name, each called with a JSON array of arguments
// and answering JSON text or an error.
struct Bound {
    std::vector<std::string> methods;
    std::function<Result<std::string>(std::string_view method, const nlohmann::json& args)> call;
};

struct Options {
    std::string title;
    Size initial;
    Size minimum;
    Size maximum;
    Colour background;
    bool translucent = false;
    bool hardwareAcceleration = true;  // the web view's policy "always"
    std::string programName;           // given to the window manager

    Bound bound;
    std::function<void(app::Shell*)> startup;  // once the window shows; must return at once
    std::function<void()> shutdown;            // after the window has closed
    // Asked on the GTK thread when the user closes the window: true hides it instead (the
    // program stays in the tray). close() always closes.
    std::function<bool()> hideOnClose;

    // Website data (storage, caches) under the program's own directories; ephemeral keeps
    // nothing on disk (tests).
    bool ephemeral = false;
    // The inspector, the context menu and the inspector's environment variables (tests only).
    bool developer = false;
    size_t callThreads = 8;
};

// Prepares GTK once per process: program name, the environment WebKit reads, the display.
Status initToolkit(const Options& options);

class Window final : public app::Shell {
  public:
    // Builds the window and starts loading the page; the window shows when run starts.
    static Result<std::unique_ptr<Window>> open(Options options);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Shows the window, calls the start-up hook and runs until the window is closed; then the
    // shutdown hook runs and the calls in flight finish.
    void run();

    // ---- app::Shell ----
    void emit(std::string_view name, std::string_view json) override;
    void openURL(const std::string& address) override;
    void setClipboard(const std::string& text) override;

    // ---- driving the window (test programs) ----
    // Runs fn on the GTK thread with the window and its view (both null once closed).
    void post(std::function<void(GtkWindow*, WebKitWebView*)> fn);
    // Runs body as an async function in the page and gives the JSON text of what it returns.
    std::future<Result<std::string>> evaluate(std::string body);
    // Writes a PNG of the view as the web engine drew it.
    std::future<Status> snapshot(std::string path);
    // Closes the window as the user would.
    void close();

    struct Impl;

  private:
    struct Key {};  // only open builds windows

  public:
    Window(Key, std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::shell
