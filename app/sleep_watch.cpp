/*
 * Listens for logind's sleep signal on a thread with its own GLib main loop and calls onResume
 * when the machine wakes. The constructor fills the Loop and starts run, which subscribes and then
 * blocks in the main loop; the destructor asks that loop to quit and joins. The thread holds only
 * a raw pointer to the Loop, so the Loop must outlive it.
 */
#include "app/sleep_watch.h"

#include <gio/gio.h>

#include "common/log.h"

namespace tarvik::app {

struct SleepWatch::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::function<void()> onResume;
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer user) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    // g_variant_get writes a gboolean, which is int-sized, so a C++ bool would be too small here.
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) static_cast<SleepWatch::Loop*>(user)->onResume();
}

void run(SleepWatch::Loop* l) {
    // GDBus delivers a signal to the context that was thread-default when subscribing, so this
    // push must come before the subscription for onSignal to run in our loop.
    g_main_context_push_thread_default(l->context);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        log::line(std::string("sleep watch: no system bus: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(l->context);
        return;
    }
    guint id = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, l, nullptr);
    g_main_loop_run(l->loop);
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_object_unref(bus);
    g_main_context_pop_thread_default(l->context);
}

gboolean quit(gpointer user) {
    g_main_loop_quit(static_cast<GMainLoop*>(user));
    return G_SOURCE_REMOVE;
}

}  // namespace

SleepWatch::SleepWatch(std::function<void()> onResume) : loop_(std::make_unique<Loop>()) {
    // Set before the thread starts, because onSignal reads it there without a lock.
    loop_->onResume = std::move(onResume);
    thread_ = std::thread(run, loop_.get());
}

SleepWatch::~SleepWatch() {
    // A source rather than a direct quit: it also ends a loop that has not started running yet.
    g_main_context_invoke(loop_->context, quit, loop_->loop);
    // A thread cannot join itself, so onResume must not destroy the SleepWatch.
    thread_.join();
}

}  // namespace tarvik::app
