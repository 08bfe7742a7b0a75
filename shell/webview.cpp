// The web view: its own context and website data, the page's scheme, settings, what it may
// navigate to, and a restart when its web process dies.
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "shell/data_dirs.h"
#include "shell/gtk_thread.h"
#include "shell/page_files.h"
#include "shell/window_impl.h"

// C linkage keeps these names unmangled, as the compiled resource bundle defines them.
extern "C" GResource* tarvik_page_get_resource(void);
extern "C" void tarvik_page_register_resource(void);

namespace tarvik::shell {
namespace {

// At most this many restarts of a dead web process per minute.
constexpr int kRestartsPerMinute = 3;

// An unset variable comes back as an empty string, because a std::string cannot be built from
// null.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Returns a new manager that the caller owns. When no directories can be worked out, the window
// still opens, but its website data is gone when it ends.
WebKitWebsiteDataManager* dataManager(const Options& opts) {
    if (opts.ephemeral) return webkit_website_data_manager_new_ephemeral();
    auto dirs = dataDirs(opts.programName, env);
    if (!dirs) {
        log::line("shell: " + dirs.error().text + "; keeping website data in memory only");
        return webkit_website_data_manager_new_ephemeral();
    }
    // Mesa's shader cache follows, unless the user chose a place for it; Mesa makes only the
    // last folder itself.
    g_mkdir_with_parents(dirs->cache.c_str(), 0700);
    g_mkdir_with_parents(dirs->data.c_str(), 0700);
    // The web process inherits the environment, so this has to be set before buildView makes the
    // context that starts one.
    g_setenv("MESA_SHADER_CACHE_DIR", (dirs->cache + "/mesa").c_str(), FALSE);
    return webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(),
                                           "base-cache-directory", dirs->cache.c_str(), nullptr);
}

const char* policyName(WebKitHardwareAccelerationPolicy p) {
    switch (p) {
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
            return "always";
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
            return "never";
        default:
            return "on demand";
    }
}

// TRUE tells WebKit that the decision was made here; the branches that return it have called use
// or ignore first.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && insidePage(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::line(std::string("shell: refused navigation to ") + (uri ? uri : "(none)"));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Links and scripts that ask for a new window get none.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;  // responses: WebKit's own choice
    }
}

}  // namespace

// Builds from the inside out: bundle, context with its scheme, bridge, settings, view, handlers,
// and the load last, since the first page already needs the scheme and the bridge. On an error
// return, ~Impl cleans up what was made.
Status Window::Impl::buildView() {
    // A static local is initialised once per process, so a second window does not register the
    // bundle again.
    static const bool registered = [] {
        tarvik_page_register_resource();  // loads the bundle; until then there is none to get
        return true;
    }();
    (void)registered;
    page = tarvik_page_get_resource();
    if (!page) return makeError("the page bundle is missing");

    // The context takes its own reference to the manager, so this one may go at the end of the
    // function.
    GObjectPtr<WebKitWebsiteDataManager> data(dataManager(opts));
    context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    WebKitWebContext* ctx = context.get();
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // Without this WebKit would treat the page's origin as insecure and withhold features kept for
    // secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    // The context keeps this callback and Impl keeps the context, so a shared pointer here would
    // hold both alive for good. The weak one sits on the heap until the context's destroy notify
    // deletes it.
    auto owner = std::make_unique<std::weak_ptr<Impl>>(weak_from_this());
    webkit_web_context_register_uri_scheme(
        ctx, kScheme.data(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
                self->serve(request);
            } else {
                // A request has to be finished even with no window left, or its load would stay
                // open.
                GErrorPtr err(
                    g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is gone"));
                webkit_uri_scheme_request_finish_error(request, err.get());
            }
        },
        owner.release(), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });

    content.reset(webkit_user_content_manager_new());
    if (auto err = installBridge()) return err;

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(
        settings, opts.hardwareAcceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, opts.developer);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts.developer);

    // The context and the content manager can be set only at construction. The view starts with a
    // floating reference, which gtk_container_add in build takes over.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings",
                                        settings, "user-content-manager", content.get(), nullptr));
    g_object_unref(settings);

    // The system may refuse the policy (no usable GL): say so once, with what it became.
    WebKitHardwareAccelerationPolicy got =
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
    if (opts.hardwareAcceleration && got != WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
        log::line(std::string("shell: hardware acceleration is ") + policyName(got) +
                  ", not always");
    }

    // GdkRGBA wants 0 to 1 where the options hold 0 to 255: 51 becomes 0.2.
    GdkRGBA bg{opts.background.red / 255.0, opts.background.green / 255.0,
               opts.background.blue / 255.0, opts.background.alpha / 255.0};
    webkit_web_view_set_background_color(view, &bg);

    // The handler ignores its last argument, but ~Impl finds the handlers to disconnect by the
    // Impl pointer passed here.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), this);
    if (!opts.developer) {
        g_signal_connect(
            view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) -> gboolean { return TRUE; }),
            this);
    }
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
            static_cast<Window::Impl*>(self)->webProcessDied(reason);
        }),
        this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer) -> gboolean {
                         log::line(std::string("shell: page load failed: ") + (uri ? uri : "") +
                                   ": " + (error ? error->message : "unknown error"));
                         // FALSE lets WebKit go on to its own error page.
                         return FALSE;
                     }),
                     this);

    webkit_web_view_load_uri(view, kStartURI.data());
    return std::nullopt;
}

// Loads the page again after its process died, within a budget per window of one minute: deaths at
// 0, 10 and 20 seconds are followed by a reload, a fourth at 30 is not.
void Window::Impl::webProcessDied(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was terminated";
    auto now = std::chrono::steady_clock::now();
    if (now - restartWindow > std::chrono::minutes(1)) {
        restartWindow = now;
        restarts = 0;
    }
    // view is null once the window is destroyed; then there is nothing to load into and the count
    // stays as it is.
    if (!view || ++restarts > kRestartsPerMinute) {
        log::line(std::string("shell: the page's web process ") + why +
                  "; not restarting it again");
        return;
    }
    log::line(std::string("shell: the page's web process ") + why + "; loading the page again");
    // Calls of the dead page run on; their replies find no entry and are dropped.
    pending.clear();
    // Loading from inside the signal is too early for a new web process; wait for the loop.
    onGtkThread([w = weak_from_this()] {
        // The window may have closed between the signal and this turn of the loop, so both are
        // checked again.
        if (auto self = w.lock(); self && self->view)
            webkit_web_view_load_uri(self->view, kStartURI.data());
    });
}

}  // namespace tarvik::shell
