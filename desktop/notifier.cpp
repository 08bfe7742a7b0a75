/*
 * Turns the controller's snapshots into desktop notifications. observe runs each State through
 * noteFor against the shared NoteMemory, and a resulting note goes to show, which queues a D-Bus
 * call and returns without waiting. Without a connection show does nothing, yet the memory still
 * advances.
 */
#include "desktop/notifier.h"

#include <gio/gio.h>

#include <string>

#include "common/log.h"

namespace tarvik::app {
namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr int kExpireMs = -1;  // the service's own default

}  // namespace

std::unique_ptr<Notifier> Notifier::open() {
    GError* raw = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!conn) {
        log::line(std::string("notifications: no session bus: ") + (raw ? raw->message : ""));
        g_clear_error(&raw);
    }
    return std::make_unique<Notifier>(Key{}, conn);
}

Notifier::~Notifier() {
    if (conn_) {
        // show only queues its message, so this waits until it is written; otherwise a note raised
        // just before exit could be lost.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
}

void Notifier::observe(const State& s) {
    std::optional<Note> note;
    {
        // The lock covers the memory alone. show runs outside it, so notes from two threads may go
        // out in either order.
        std::lock_guard lock(mu_);
        note = noteFor(mem_, s);
    }
    if (note) show(*note);
}

void Notifier::show(const Note& n) {
    if (!conn_) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("tarvik"));
    // 0u replaces no earlier notification, and the null pointer gives an empty action list. The
    // builder is consumed here, and the call below takes the floating params, so neither is freed
    // by hand.
    GVariant* params = g_variant_new("(susssasa{sv}i)", "Tarvik VPN", 0u, "tarvik",
                                     n.summary.c_str(), n.body.c_str(), nullptr, &hints, kExpireMs);
    // No callback: publishing threads run no main loop, and the answer changes nothing here.
    g_dbus_connection_call(conn_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", params, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
}

}  // namespace tarvik::app
