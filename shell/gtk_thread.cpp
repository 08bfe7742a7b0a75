/*
 * Wraps each function in a one-shot main loop source. Equal priority keeps the sources in order.
 */
#include "shell/gtk_thread.h"

#include <memory>
#include <utility>

#include <glib.h>

namespace tarvik::shell {

void onGtkThread(std::function<void()> fn) {
    auto job = std::make_unique<std::function<void()>>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tarvik::shell
