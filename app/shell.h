// What the controller needs of the window: events to the page, the browser and the clipboard.
// The web-view shell implements it; tests stand in for it.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::app {

class Shell {
  public:
    virtual ~Shell() = default;
    // Sends the event `name` with one JSON value (given as its text) to the page.
    virtual void emit(std::string_view name, std::string_view json) = 0;
    // Opens the address in the user's browser. Failures are the shell's to swallow.
    virtual void openURL(const std::string& address) = 0;
    virtual void setClipboard(const std::string& text) = 0;
};

}  // namespace tarvik::app
