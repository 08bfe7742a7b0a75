// Shows notes through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Without a session bus or a service, notes go nowhere and nothing fails.
#pragma once

#include <memory>
#include <mutex>

#include "app/notes.h"
#include "app/state.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tarvik::app {

class Notifier {
  public:
    // Connects to the session bus now; none: a notifier that shows nothing.
    static std::unique_ptr<Notifier> open();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Every snapshot the controller publishes, from any thread.
    void observe(const State& s);

    struct Key {};
    Notifier(Key, GDBusConnection* conn) : conn_(conn) {}

  private:
    void show(const Note& n);

    GDBusConnection* conn_ = nullptr;  // owned
    std::mutex mu_;
    NoteMemory mem_;  // under mu_
};

}  // namespace tarvik::app
