// The application name through GApplication (uniqueness and "activate" from later launches) and
// the control object beside it on the same connection.
#include "desktop/bus_service.h"

#include <gio/gio.h>

#include <utility>

#include "app/bus_names.h"
#include "common/log.h"

namespace tarvik::app {
namespace {

constexpr const char* kIntrospection =
    "<node>"
    " <interface name='example.tarvik.VPN.Control'>"
    "  <method name='Status'><arg type='s' name='state' direction='out'/></method>"
    "  <method name='Connect'><arg type='s' name='code' direction='in'/></method>"
    "  <method name='Disconnect'/>"
    "  <method name='Raise'/>"
    "  <method name='SetAlwaysRequire'><arg type='b' name='on' direction='in'/></method>"
    " </interface>"
    "</node>";

// Location codes are short; anything longer is not one.
constexpr size_t kMaxCode = 64;

bool plainCode(const std::string& code) {
    if (code.size() > kMaxCode) return false;
    for (char c : code) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

struct BusService::Impl {
    Control control;
    GApplication* app = nullptr;
    GDBusConnection* conn = nullptr;  // owned by app
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    gulong activateHandler = 0;

    ~Impl() {
        if (object && conn) g_dbus_connection_unregister_object(conn, object);
        if (node) g_dbus_node_info_unref(node);
        if (app) {
            if (activateHandler) g_signal_handler_disconnect(app, activateHandler);
            g_object_unref(app);
        }
    }

    void call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
        std::string name = method;
        if (name == "Status") {
            std::string json = control.state ? control.state() : "{}";
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", json.c_str()));
        } else if (name == "Connect") {
            const gchar* raw = nullptr;
            g_variant_get(params, "(&s)", &raw);
            std::string code = raw ? raw : "";
            if (!plainCode(code)) {
                g_dbus_method_invocation_return_dbus_error(
                    inv, "example.tarvik.VPN.Error.InvalidArgs", "not a location code");
                return;
            }
            Status err = control.connect ? control.connect(code) : makeError("not available");
            if (err) {
                g_dbus_method_invocation_return_dbus_error(inv, "example.tarvik.VPN.Error.Failed",
                                                           err->text.c_str());
                return;
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (name == "Disconnect") {
            if (control.disconnect) control.disconnect();
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else if (name == "SetAlwaysRequire") {
            gboolean on = FALSE;
            g_variant_get(params, "(b)", &on);
            if (!control.setAlwaysRequire) {
                g_dbus_method_invocation_return_dbus_error(inv, "example.tarvik.VPN.Error.Failed",
                                                           "not available");
                return;
            }
            // The helper's answer may take a while: the bus loop does not wait for it. The
            // invocation is answered from the task (GDBus allows that from any thread).
            control.setAlwaysRequire(on != FALSE, [inv](Status err) {
                if (err)
                    g_dbus_method_invocation_return_dbus_error(
                        inv, "example.tarvik.VPN.Error.Failed", err->text.c_str());
                else
                    g_dbus_method_invocation_return_value(inv, nullptr);
            });
        } else if (name == "Raise") {
            if (control.raise) control.raise();
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        }
    }
};

namespace {

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<BusService::Impl*>(self)->call(method, params, inv);
}

const GDBusInterfaceVTable kVTable = {onMethod, nullptr, nullptr, {}};

}  // namespace

Result<std::unique_ptr<BusService>> BusService::start(Control control) {
    auto svc = std::make_unique<BusService>(Key{});
    auto impl = std::make_unique<Impl>();
    impl->control = std::move(control);
    if (!g_application_id_is_valid(bus::kAppId)) return makeError("bus: not an application id");
    impl->app = g_application_new(bus::kAppId, G_APPLICATION_DEFAULT_FLAGS);
    impl->activateHandler =
        g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             auto* i = static_cast<Impl*>(self);
                             if (i->control.raise) i->control.raise();
                         }),
                         impl.get());

    GError* raw = nullptr;
    if (!g_application_register(impl->app, nullptr, &raw)) {
        std::string why = raw ? raw->message : "unknown";
        g_clear_error(&raw);
        return makeError("bus: " + why);
    }
    impl->conn = g_application_get_dbus_connection(impl->app);
    if (!impl->conn) return makeError("bus: no session bus");

    if (g_application_get_is_remote(impl->app)) {
        svc->role_ = Role::Remote;
        g_application_activate(impl->app);
        g_dbus_connection_flush_sync(impl->conn, nullptr, nullptr);
        svc->impl_ = std::move(impl);
        return svc;
    }

    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &raw);
    if (!impl->node) {
        std::string why = raw ? raw->message : "unknown";
        g_clear_error(&raw);
        return makeError("bus: " + why);
    }
    impl->object =
        g_dbus_connection_register_object(impl->conn, bus::kControlPath, impl->node->interfaces[0],
                                          &kVTable, impl.get(), nullptr, &raw);
    if (!impl->object) {
        std::string why = raw ? raw->message : "unknown";
        g_clear_error(&raw);
        return makeError("bus: " + why);
    }
    svc->impl_ = std::move(impl);
    return svc;
}

BusService::BusService(Key) {}
BusService::~BusService() = default;

}  // namespace tarvik::app
