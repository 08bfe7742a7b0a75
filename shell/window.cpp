// The top-level window: title, sizes, background, and its life from open to close.
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "shell/gtk_thread.h"
#include "shell/window_impl.h"

namespace tarvik::shell {
namespace {

// WebKit opens its remote inspector to anyone on the machine when these are set.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

// CSS takes the colour channels as 0 to 255 but alpha as 0 to 1, so only alpha is divided.
std::string cssColour(const Colour& c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", c.red, c.green, c.blue, c.alpha / 255.0);
    return buf;
}

}  // namespace

// Has to run before a window is opened. The program name is set before GTK starts, because GTK
// derives the window's class from it.
Status initToolkit(const Options& options) {
    g_set_prgname(options.programName.c_str());
    if (!options.title.empty()) g_set_application_name(options.title.c_str());
    if (!options.developer) {
        for (const char* name : kInspectorVariables) g_unsetenv(name);
    }
    // gtk_init would end the process without a display; the check variant lets the caller report
    // it.
    if (!gtk_init_check(nullptr, nullptr)) return makeError("cannot open the display");
    return std::nullopt;
}

// Order matters: the pool stops first, so that no call is running while the rest goes away, and
// the handlers are disconnected before gtk_widget_destroy, whose destroy signal would otherwise
// call destroyed() on an object being torn down.
Window::Impl::~Impl() {
    pool.stop();
    pending.clear();
    if (window) {
        GtkWidget* w = window;
        g_signal_handlers_disconnect_by_data(w, this);
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        window = nullptr;
        view = nullptr;
        gtk_widget_destroy(w);
    }
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
}

// When a step fails, open drops its shared pointer and ~Impl destroys the half-built window.
Status Window::Impl::build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, opts.title.c_str());
    gtk_window_set_default_size(win, opts.initial.width, opts.initial.height);

    GdkGeometry hints{};
    hints.min_width = opts.minimum.width;
    hints.min_height = opts.minimum.height;
    hints.max_width = opts.maximum.width;
    hints.max_height = opts.maximum.height;
    gtk_window_set_geometry_hints(win, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

    // The window's own background shows until the page's first frame: the same colour, so
    // that no white flash comes before it.
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    std::string rule = "window { background-color: " + cssColour(opts.background) + "; }";
    GError* raw = nullptr;
    if (!gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, &raw)) {
        // GLib allocated the error; err frees it after the text is copied.
        GErrorPtr err(raw);
        return makeError(std::string("window style: ") + err->message);
    }
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (opts.translucent) {
        // The visual must be chosen before the window is realised. A screen without an alpha
        // visual gives null and the window stays opaque.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, rgba);
        }
    }

    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         auto* i = static_cast<Window::Impl*>(self);
                         // FALSE lets GTK destroy the window, which leads to destroyed(); TRUE
                         // keeps it, hidden.
                         if (!i->opts.hideOnClose || !i->opts.hideOnClose()) return FALSE;
                         gtk_widget_hide(w);
                         log::line("window: hidden, still running in the tray");
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Window::Impl*>(self)->destroyed();
                     }),
                     this);

    if (auto err = buildView()) return err;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return std::nullopt;
}

// gtk_main_quit is called only inside a running loop: a window destroyed earlier, say by the
// startup callback, sets closed and run skips gtk_main.
void Window::Impl::destroyed() {
    closed = true;
    window = nullptr;
    view = nullptr;
    if (running) gtk_main_quit();
}

Window::Window(Key, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() = default;

// Building is a step apart from the constructor because buildView calls weak_from_this, which is
// empty until a shared_ptr owns the object.
Result<std::unique_ptr<Window>> Window::open(Options options) {
    auto impl = std::make_shared<Impl>(std::move(options));
    if (auto err = impl->build()) return wrap("window", *err);
    return std::make_unique<Window>(Key{}, std::move(impl));
}

void Window::run() {
    Impl& i = *impl_;
    if (i.window) gtk_widget_show_all(i.window);
    if (i.opts.startup) i.opts.startup(this);
    if (!i.closed) {
        i.running = true;
        gtk_main();
        i.running = false;
    }
    if (i.opts.shutdown) i.opts.shutdown();
    // Calls still running finish here; their replies have no page left to go to.
    i.pool.stop();
    i.pending.clear();
}

// Destroying happens on the GTK thread; for a window already gone this does nothing.
void Window::close() {
    onGtkThread([w = std::weak_ptr<Impl>(impl_)] {
        if (auto i = w.lock(); i && i->window) gtk_widget_destroy(i->window);
    });
}

// When the loop reaches the job, fn is called either way, with null pointers if the window is
// gone, so a caller waiting for it still gets its turn.
void Window::post(std::function<void(GtkWindow*, WebKitWebView*)> fn) {
    onGtkThread([w = std::weak_ptr<Impl>(impl_), fn = std::move(fn)] {
        auto i = w.lock();
        if (i && i->window) {
            fn(GTK_WINDOW(i->window), i->view);
        } else {
            fn(nullptr, nullptr);
        }
    });
}

}  // namespace tarvik::shell
