// The command line of the desktop program: it talks to the running program on the session bus.
//
//   tarvik --status | --connect [CODE|auto] | --disconnect | --locations   [--json]
//   tarvik --set always-require-vpn=on|off
//
// Exit codes: 0 done, 1 failed, 2 usage, 3 the window is not running.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "common/error.h"

namespace tarvik::app::cli {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNotRunning = 3;

enum class Verb { Window, Status, Connect, Disconnect, Locations, Set, Help };

// What --set can change.
enum class Setting { AlwaysRequireVPN };

struct Request {
    Verb verb = Verb::Window;  // no command-line verb: open (or raise) the window
    std::string code = "auto";
    bool json = false;
    Setting setting = Setting::AlwaysRequireVPN;  // with Set
    bool on = false;                              // with Set: the value
};

Result<Request> parse(const std::vector<std::string>& args);

// What the running program tells the command line: the state without the account's secrets.
std::string controlSnapshot(const State& s);

struct Env {
    std::string helperSocket;
};

// Runs one request against the running program; prints to stdout/stderr and gives the exit code.
int run(const Request& req, const Env& env);

std::string usage();

}  // namespace tarvik::app::cli
