// A stand-in for the window: every event, browser request and clipboard text becomes one line on
// standard output, so the test driving the controller sees what the page would.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell.h"

namespace tarvik::e2e {

// One writer for standard output: event lines come from the controller's tasks while command
// results come from the main thread, and lines must never interleave.
class Output {
  public:
    void line(std::string_view kind, std::string_view text) {
        std::lock_guard lock(mu_);
        std::string out;
        out.reserve(kind.size() + text.size() + 2);
        out.append(kind).append(" ").append(text).append("\n");
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mu_;
};

class PrintingShell : public app::Shell {
  public:
    explicit PrintingShell(Output& out) : out_(out) {}

    void emit(std::string_view name, std::string_view json) override {
        std::string kind = "event ";
        kind.append(name);
        out_.line(kind, json);
    }
    void openURL(const std::string& address) override { out_.line("open", address); }
    void setClipboard(const std::string& text) override { out_.line("clipboard", text); }

  private:
    Output& out_;
};

}  // namespace tarvik::e2e
