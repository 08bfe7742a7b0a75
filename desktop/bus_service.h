// One desktop program per session: the first launch owns the application name on the session bus
// and answers the command line there; a later launch only asks the first to show its window.
//
// Threads: start and the destructor belong to the thread whose default main context runs (the
// GTK thread in the program); every hook is called there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

typedef struct _GApplication GApplication;

namespace tarvik::app {

// What the command line may ask of the running controller.
struct Control {
    std::function<std::string()> state;                      // the state snapshot as JSON text
    std::function<Status(const std::string& code)> connect;  // "" or "auto": the automatic choice
    std::function<void()> disconnect;
    std::function<void()> raise;  // show the window and bring it to the front
    // Always require VPN on or off; `done` gets the outcome, on another thread.
    std::function<void(bool on, std::function<void(Status)> done)> setAlwaysRequire;
};

class BusService {
  public:
    enum class Role { Primary, Remote };

    // Registers on the session bus. As the primary it serves `control` from now on; as a remote
    // it has already asked the primary to raise its window.
    static Result<std::unique_ptr<BusService>> start(Control control);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    Role role() const { return role_; }

    struct Impl;

  private:
    struct Key {};  // only start builds services

  public:
    explicit BusService(Key);

  private:
    Role role_ = Role::Primary;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::app
