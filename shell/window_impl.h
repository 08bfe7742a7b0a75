// The inside of the window. Everything here lives on the GTK thread; other threads reach it only
// through onGtkThread with a weak pointer, which is empty once the window object is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/call_pool.h"
#include "shell/gobject_ptr.h"
#include "shell/shell.h"

namespace tarvik::shell {

// A call from the page waiting for its method to return.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (reply_) webkit_script_message_reply_unref(reply_);
    }
    PendingReply(PendingReply&& o) noexcept : reply_(o.reply_), context_(std::move(o.context_)) {
        o.reply_ = nullptr;
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    PendingReply& operator=(PendingReply&&) = delete;

    void resolve(const std::string& json);
    void reject(const std::string& text);

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

struct Window::Impl : std::enable_shared_from_this<Window::Impl> {
    explicit Impl(Options o) : opts(std::move(o)), pool(opts.callThreads) {}
    ~Impl();

    Options opts;
    GtkWidget* window = nullptr;    // owned by GTK as a toplevel; null once destroyed
    WebKitWebView* view = nullptr;  // a child of window
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content;
    GResource* page = nullptr;  // static, from the compiled bundle
    CallPool pool;
    bool running = false;  // inside gtk_main
    bool closed = false;

    std::unordered_map<uint64_t, PendingReply> pending;
    uint64_t nextCall = 1;

    // Web process restarts, counted per minute so that a process that dies at once every time
    // does not spin.
    int restarts = 0;
    std::chrono::steady_clock::time_point restartWindow{};

    // window.cpp
    Status build();
    void destroyed();

    // webview.cpp
    Status buildView();
    void webProcessDied(WebKitWebProcessTerminationReason reason);

    // scheme.cpp
    void serve(WebKitURISchemeRequest* request);

    // bridge.cpp
    Status installBridge();
    void receive(JSCValue* message, WebKitScriptMessageReply* reply);
    void answer(uint64_t id, Result<std::string> result);
    void deliver(const std::string& name, const std::string& json);
};

}  // namespace tarvik::shell
