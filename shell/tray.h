// The tray icon (a StatusNotifierItem through libayatana-appindicator3): the connection's state as
// its icon, and a menu to connect or disconnect, show the window and quit.
//
// Threads: open and the destructor on the GTK thread; update and hostPresent from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/conn_phase.h"
#include "common/error.h"

namespace tarvik::shell {

struct TrayView {
    app::conn::Phase connection = app::conn::Phase::Disconnected;
    std::string place;           // the selected location's name
    int64_t seq = 0;             // the snapshot's order: an older view arriving late is dropped
    bool alwaysRequire = false;  // tarvikd holds the machine while disconnected
};

struct TrayActions {
    std::function<void()> toggle;  // connect or disconnect, as the first item says
    std::function<void()> show;
    std::function<void()> quit;
};

class Tray {
  public:
    // Writes the icons into iconDir and puts the item on the bus.
    static Result<std::unique_ptr<Tray>> open(TrayActions actions, const std::string& iconDir);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void update(TrayView view);
    // A tray host shows the item now (a StatusNotifierWatcher took it).
    bool hostPresent() const;

    struct Impl;
    explicit Tray(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::shell
