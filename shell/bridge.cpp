// Page to controller: the script message handler, the calls on the pool and their replies.
// Controller to page: events, handed to the page's script as values.
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "shell/bridge_script.h"
#include "shell/gtk_thread.h"
#include "shell/page_files.h"
#include "shell/window_impl.h"

namespace tarvik::shell {
namespace {

// The signal detail in installBridge repeats this name as "::tarvik"; if one changes without the
// other, posted calls no longer reach receive.
constexpr const char* kHandler = "tarvik";
constexpr const char* kMethodsMark = "__TARVIK_METHODS__";
// The event's name and JSON text arrive as arguments of this function body, never as its text.
constexpr const char* kEmitBody =
    "return window.__tarvikEmit ? window.__tarvikEmit(name, payload) : false;";

// WebKit and GVariant require valid UTF-8, while error texts and event payloads may hold other
// bytes. Valid text comes back unchanged; otherwise the bad bytes are replaced by U+FFFD, so 61 FF
// 62 becomes "a", the replacement character and "b". An embedded NUL counts as invalid too, so the
// callers' c_str() does not cut the text short.
std::string validUtf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return fixed.get();
}

bool knownMethod(const Bound& bound, const std::string& name) {
    for (const auto& m : bound.methods) {
        if (m == name) return true;
    }
    return false;
}

// Runs the method on a pool thread. An exception must not end the program from there.
Result<std::string> callSafely(
    const std::function<Result<std::string>(std::string_view, const nlohmann::json&)>& call,
    const std::string& method, const nlohmann::json& args) {
    // Whatever the method throws, such as a JSON type error over a wrong argument, becomes an
    // ordinary error result and reaches the page as a rejection that starts with the method's
    // name.
    try {
        return call(method, args);
    } catch (const std::exception& e) {
        return makeError(method + ": " + e.what());
    } catch (...) {
        return makeError(method + ": failed");
    }
}

}  // namespace

// The value is built in the context the call came from. Text that does not parse turns into a
// rejection, so the page's promise still settles.
void PendingReply::resolve(const std::string& json) {
    JSCValue* value = jsc_value_new_from_json(context_.get(), json.c_str());
    if (!value) {
        reject("the reply is not JSON");
        return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
}

void PendingReply::reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply_, validUtf8(text).c_str());
}

Status Window::Impl::installBridge() {
    // regex_match tests the whole name: "getState" passes, while "get-state" or "2nd" stops the
    // installation with an error before any script is added.
    static const std::regex kIdentifier("[A-Za-z_][A-Za-z0-9_]*");
    nlohmann::json names = nlohmann::json::array();
    for (const auto& m : opts.bound.methods) {
        if (!std::regex_match(m, kIdentifier))
            return makeError("bound method name is not an identifier: " + m);
        names.push_back(m);
    }
    std::string source = kBridgeScript;
    auto at = source.find(kMethodsMark);
    if (at == std::string::npos) return makeError("bridge script has no method list");
    // The names go in as a JSON array, such as ["connect","quit"], which is also valid JavaScript.
    source.replace(at, std::string_view(kMethodsMark).size(), names.dump());

    const std::string allowed = std::string(kOrigin) + "*";
    const char* allowList[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content.get(), kHandler, nullptr)) {
        return makeError("cannot register the page's message handler");
    }
    g_signal_connect(content.get(), "script-message-with-reply-received::tarvik",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<Window::Impl*>(self)->receive(message, reply);
                         // TRUE tells WebKit that the reply is taken care of, even if it comes
                         // later; this is what lets a call wait for a pool thread.
                         return TRUE;
                     }),
                     this);
    return std::nullopt;
}

// Checks a posted call, files its reply under a new id and queues the method on the pool. The
// result returns through onGtkThread to answer. Both functions run on the GTK thread, so they
// share pending without a lock.
void Window::Impl::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto refuse = [&](const std::string& text) {
        webkit_script_message_reply_return_error_message(reply, validUtf8(text).c_str());
    };
    if (!view || closed) return refuse("the window is closing");
    // The handler cannot tell which frame posted; the page allows no frames, and the view must
    // be showing the page itself.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !insidePage(uri)) return refuse("calls are accepted from the page only");
    if (!jsc_value_is_string(message)) return refuse("a call must be JSON text");

    GCharPtr text(jsc_value_to_string(message));
    // With exceptions off, malformed text yields a discarded value instead of throwing through
    // WebKit's C frames.
    auto call = nlohmann::json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
    if (call.is_discarded() || !call.is_object()) return refuse("a call must be a JSON object");
    auto method = call.find("method");
    if (method == call.end() || !method->is_string()) return refuse("a call must name its method");
    std::string name = method->get<std::string>();
    if (!knownMethod(opts.bound, name)) return refuse("no method " + name);
    nlohmann::json args = nlohmann::json::array();
    // Missing and null args both leave the empty array in place.
    if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = std::move(*a);

    uint64_t id = nextCall++;
    // The entry must exist before submit, because a refused job is answered straight away below
    // and answer looks the id up. The reply itself stays in the map on the GTK thread; only the id
    // travels to the pool.
    pending.emplace(id, PendingReply(reply, jsc_value_get_context(message)));
    // The job holds a weak pointer and its own copy of the bound function, so a slow method
    // neither keeps the window alive nor needs it. Results may return out of order: if 8 finishes
    // before 7, it removes only entry 8.
    bool queued = pool.submit(
        [w = weak_from_this(), id, call = opts.bound.call, name, args = std::move(args)] {
            Result<std::string> result = callSafely(call, name, args);
            onGtkThread([w, id, result = std::move(result)]() mutable {
                if (auto self = w.lock()) self->answer(id, std::move(result));
            });
        });
    if (!queued) answer(id, makeError("the window is closing"));
}

void Window::Impl::answer(uint64_t id, Result<std::string> result) {
    auto it = pending.find(id);
    if (it == pending.end()) return;  // the page went away meanwhile
    // The entry leaves the map before the reply is used, so an id is answered at most once.
    PendingReply reply = std::move(it->second);
    pending.erase(it);
    if (closed) return;
    if (result) {
        reply.resolve(*result);
    } else {
        reply.reject(result.error().text);
    }
}

void Window::Impl::deliver(const std::string& name, const std::string& json) {
    if (!view || closed) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "name", g_variant_new_string(validUtf8(name).c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(validUtf8(json).c_str()));
    // The length -1 means the body ends at its NUL. The null world name selects the page's own
    // script world, where window.__tarvikEmit is visible. The call takes over the floating variant
    // from g_variant_dict_end, so nothing here frees it.
    webkit_web_view_call_async_javascript_function(
        view, kEmitBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
            GError* raw = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &raw);
            GErrorPtr err(raw);  // a page between loads misses the event; the next one is whole
            if (value) g_object_unref(value);
        },
        nullptr);
}

void Window::emit(std::string_view name, std::string_view json) {
    // The views may dangle once emit returns, so the job owns copies. If the window is gone by the
    // time it runs, the event is dropped.
    onGtkThread(
        [w = std::weak_ptr<Impl>(impl_), name = std::string(name), json = std::string(json)] {
            if (auto self = w.lock()) self->deliver(name, json);
        });
}

}  // namespace tarvik::shell
