// The command line of the desktop program: it talks to the running program on the session bus.
//
//   tarvik --status | --connect [CODE|auto] | --disconnect | --locations   [--json]
//   tarvik --set always-require-vpn=on|off
//   tarvik --split list|add PATH|remove PATH   [--json]   (asks tarvikd itself)
//   tarvik --exclude -- COMMAND ARGS...                  (asks tarvikd itself)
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

enum class Verb { Window, Status, Connect, Disconnect, Locations, Set, Split, Exclude, Help };

// What --split does with the list.
enum class SplitOp { List, Add, Remove };

// The most arguments an excluded command may have.
inline constexpr size_t kMaxCommandArgs = 4096;

// What --set can change.
enum class Setting { AlwaysRequireVPN };

struct Request {
    Verb verb = Verb::Window;  // no command-line verb: open (or raise) the window
    std::string code = "auto";
    bool json = false;
    Setting setting = Setting::AlwaysRequireVPN;  // with Set
    bool on = false;                              // with Set: the value
    SplitOp splitOp = SplitOp::List;              // with Split
    std::string path;                             // with Split add or remove: as typed
    std::vector<std::string> command;             // with Exclude: the program and its arguments
};

Result<Request> parse(const std::vector<std::string>& args);

// What the running program tells the command line: the state without the account's secrets.
std::string controlSnapshot(const State& s);

struct Env {
    std::string helperSocket;
    std::string searchPath;  // where --exclude and --split add look for a program's name
};

// Runs one request against the running program; prints to stdout/stderr and gives the exit code.
int run(const Request& req, const Env& env);

std::string usage();

// --split and --exclude: one exchange with tarvikd on its socket, no window needed.
int runSplit(const Request& req, const Env& env);
// Runs the command outside the tunnel: its process is started held, placed by tarvikd, and only
// then runs the program. When tarvikd refuses, the program never runs. The command's exit
// status, 128 + the signal that ended it, 127 when it cannot be found, 1 on a refusal.
int runExcluded(const std::vector<std::string>& command, const Env& env);

}  // namespace tarvik::app::cli
