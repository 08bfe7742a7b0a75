/*
 * Builds the tray's menu and indicator with GTK and redraws them from views. open writes the icon
 * files, builds the menu, hands it to the indicator and draws a default view. After that, update
 * passes each view to the GTK thread, where render applies it unless a newer one is already on
 * display. The queued work holds a weak pointer, so a view that arrives after the tray is gone is
 * dropped. The host flag is set by the indicator's signal and is atomic because hostPresent may
 * read it from another thread.
 */
#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <utility>

#include "common/log.h"
#include "shell/gtk_thread.h"
#include "shell/tray_icons.h"

namespace tarvik::shell {

struct Tray::Impl {
    // The menu items' handlers keep pointers to these functions, so the Impl must stay at one
    // address while the menu can still fire.
    TrayActions actions;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // owned by the indicator once set
    GtkWidget* toggle = nullptr;
    GtkWidget* status = nullptr;     // the status line above the commands
    std::function<void()> noAction;  // the status line's: it does nothing
    std::atomic<bool> host{false};
    int64_t shown = 0;  // the seq of the view on display; GTK thread only

    ~Impl() {
        if (indicator) {
            // The connection handler carries a plain pointer to this object, so it has to go
            // before the status change and the unref below.
            g_signal_handlers_disconnect_by_data(indicator, this);
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
    }

    void render(const TrayView& v) {
        if (!indicator) return;
        // Seq 0 means no order and is drawn regardless. With 5 on display, 4 and a second 5 are
        // dropped and 6 is drawn.
        if (v.seq != 0 && v.seq <= shown) return;
        shown = v.seq;
        std::string icon = trayIconName(v.connection);
        std::string desc = "Tarvik VPN: " + std::string(app::conn::phaseName(v.connection));
        app_indicator_set_icon_full(indicator, icon.c_str(), desc.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(toggle),
                                trayToggleLabel(v.connection, v.place).c_str());
        std::string line = trayStatusLine(v.connection, v.alwaysRequire);
        gtk_menu_item_set_label(GTK_MENU_ITEM(status), line.c_str());
        gtk_widget_set_visible(status, !line.empty());
    }
};

namespace {

// The item stores the pointer, not a copy, so action must outlive it. An empty function makes a
// click do nothing, which is how the status line works.
GtkWidget* item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    GtkWidget* w = gtk_menu_item_new_with_label(label);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                         auto* f = static_cast<std::function<void()>*>(fn);
                         if (*f) (*f)();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::open(TrayActions actions, const std::string& iconDir) {
    // Icons come first, so the names given to the indicator already have files, and a failure
    // returns before any GTK object exists.
    if (auto err = writeTrayIcons(iconDir)) return *err;
    auto impl = std::make_shared<Impl>();
    impl->actions = std::move(actions);
    impl->indicator =
        app_indicator_new("tarvik", trayIconName(app::conn::Phase::Disconnected).c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(impl->indicator, iconDir.c_str());
    app_indicator_set_title(impl->indicator, "Tarvik VPN");

    impl->menu = gtk_menu_new();
    impl->toggle = item(impl->menu, "Connect", &impl->actions.toggle);
    // Says what holds the machine; not a command.
    impl->status = item(impl->menu, "", &impl->noAction);
    gtk_widget_set_sensitive(impl->status, FALSE);
    item(impl->menu, "Show Tarvik VPN", &impl->actions.show);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
    item(impl->menu, "Quit", &impl->actions.quit);
    gtk_widget_show_all(impl->menu);
    // show_all has just made the empty status line visible too; render shows it again once there
    // is text.
    gtk_widget_hide(impl->status);
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));

    g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<Impl*>(self)->host = connected;
                         log::line(connected ? "tray: shown" : "tray: no tray host");
                     }),
                     impl.get());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The default view has seq 0, so shown stays 0 and a first real view with seq 1 is still
    // drawn.
    impl->render(TrayView{});
    return std::make_unique<Tray>(std::move(impl));
}

Tray::Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

void Tray::update(TrayView view) {
    onGtkThread([w = std::weak_ptr<Impl>(impl_), view = std::move(view)] {
        if (auto i = w.lock()) i->render(view);
    });
}

bool Tray::hostPresent() const {
    return impl_->host.load();
}

}  // namespace tarvik::shell
