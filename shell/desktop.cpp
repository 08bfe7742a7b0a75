// The desktop side of the shell: addresses in the user's browser, and the clipboard.
#include <string>

#include "common/log.h"
#include "shell/gtk_thread.h"
#include "shell/window_impl.h"

namespace tarvik::shell {

// The asynchronous launcher reports a missing handler; showing the address through GTK with a
// parent window would report success whatever happened.
void Window::openURL(const std::string& address) {
    onGtkThread([w = std::weak_ptr<Impl>(impl_), address] {
        auto self = w.lock();
        GdkDisplay* display =
            self && self->window ? gtk_widget_get_display(self->window) : gdk_display_get_default();
        GObjectPtr<GdkAppLaunchContext> launch(display ? gdk_display_get_app_launch_context(display)
                                                       : nullptr);
        auto uri = std::make_unique<std::string>(address);
        g_app_info_launch_default_for_uri_async(
            address.c_str(), launch ? G_APP_LAUNCH_CONTEXT(launch.get()) : nullptr, nullptr,
            [](GObject*, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
                GError* raw = nullptr;
                if (!g_app_info_launch_default_for_uri_finish(res, &raw)) {
                    GErrorPtr err(raw);
                    log::line("shell: cannot open " + *uri + ": " +
                              (err ? err->message : "unknown error"));
                }
            },
            uri.release());
    });
}

void Window::setClipboard(const std::string& text) {
    onGtkThread([w = std::weak_ptr<Impl>(impl_), text] {
        auto self = w.lock();
        GdkDisplay* display =
            self && self->window ? gtk_widget_get_display(self->window) : gdk_display_get_default();
        if (!display) return;
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, where there is one, so it outlives the window.
        gtk_clipboard_store(clipboard);
    });
}

}  // namespace tarvik::shell
