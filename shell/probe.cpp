// Driving the window from another thread: script in the page and pictures of it (test programs).
#include <memory>
#include <string>

#include "shell/gtk_thread.h"
#include "shell/window_impl.h"

namespace tarvik::shell {

std::future<Result<std::string>> Window::evaluate(std::string body) {
    // The promise is shared because std::function needs a copyable closure and a promise can only
    // be moved. Waiting on the future from the GTK thread would deadlock, since that thread has to
    // fulfil it.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    post([promise, body = std::move(body)](GtkWindow*, WebKitWebView* view) {
        if (!view) {
            promise->set_value(makeError("the window is closed"));
            return;
        }
        // The C callback takes one raw pointer, so a heap copy of the shared pointer is released
        // to it and owned again on its first line. It keeps the promise alive after the posted
        // closure is gone.
        auto keep = std::make_unique<std::shared_ptr<std::promise<Result<std::string>>>>(promise);
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<Result<std::string>>>> p(
                    static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data));
                GError* raw = nullptr;
                GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), res, &raw));
                GErrorPtr err(raw);
                if (!value) {
                    (*p)->set_value(makeError(err ? err->message : "script failed"));
                    return;
                }
                // Undefined has no JSON form, so a body without a return gives "null"; "return 1 +
                // 1" gives "2", and a returned string keeps its JSON quotes.
                GCharPtr json(jsc_value_is_undefined(value.get())
                                  ? nullptr
                                  : jsc_value_to_json(value.get(), 0));
                (*p)->set_value(std::string(json ? json.get() : "null"));
            },
            keep.release());
    });
    return future;
}

// Works like evaluate, with an empty Status as success. Only the visible region is captured, so
// content scrolled out of view is missing from the picture.
std::future<Status> Window::snapshot(std::string path) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    post([promise, path = std::move(path)](GtkWindow*, WebKitWebView* view) {
        if (!view) {
            promise->set_value(makeError("the window is closed"));
            return;
        }
        // Carries the path along with the promise, because the file is written in the callback,
        // after the posted closure may have been destroyed.
        struct Job {
            std::shared_ptr<std::promise<Status>> promise;
            std::string path;
        };
        auto job = std::make_unique<Job>(Job{promise, path});
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                GError* raw = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &raw);
                GErrorPtr err(raw);
                if (!surface) {
                    job->promise->set_value(
                        makeError(std::string("snapshot: ") + (err ? err->message : "failed")));
                    return;
                }
                cairo_status_t st = cairo_surface_write_to_png(surface, job->path.c_str());
                // The finish call hands over the surface, so it is released here, before the write
                // status is examined, on success and failure alike.
                cairo_surface_destroy(surface);
                if (st != CAIRO_STATUS_SUCCESS) {
                    job->promise->set_value(
                        makeError("snapshot: " + job->path + ": " + cairo_status_to_string(st)));
                } else {
                    job->promise->set_value(std::nullopt);
                }
            },
            job.release());
    });
    return future;
}

}  // namespace tarvik::shell
