// tarvikd's command line: --socket PATH, --state DIR and --once. Parsing is pure so that it can be
// tested without running the daemon.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik::helper::cli {

inline constexpr std::string_view kDefaultSocket = "/run/tarvik/tarvikd.sock";

struct Options {
    std::string socket = std::string(kDefaultSocket);
    bool once = false;  // pkexec mode: leave once the client is gone and no tunnel runs
    // Started through pkexec (PKEXEC_UID set, with or without --once): any program of the
    // user's session may have written this command line, so the socket's directory must be
    // root's alone.
    bool pkexec = false;
    // Where Always require VPN is kept ("--state DIR"); empty: beside the socket, so that it
    // lasts until the machine restarts (the pkexec launch has no place of its own).
    std::string stateDir{};
    // "--split-group NAME", for tests that run beside the installed service: the cgroup split
    // tunnelling places programs in ("tarvik-split" followed by [a-z0-9-]).
    std::string splitGroup = "tarvik-split";
    // The bridge hands its TCP connections and UDP flows to the core in-process. "--socks-hop"
    // makes it go through the core's SOCKS5 port on loopback instead, as it did before, to
    // compare the two.
    bool tcpHandoff = true;
};

// The process should end without running: print text to standard error, exit with code.
struct Exit {
    int code = 0;
    std::string text;
};

using Parsed = std::variant<Options, Exit>;

// args are the arguments after the program name; pkexecUid is the value of PKEXEC_UID, null
// when it is not set.
Parsed parse(const std::vector<std::string_view>& args, const char* pkexecUid = nullptr);

// The usage summary printed for --help and after a complaint.
std::string usage();

}  // namespace tarvik::helper::cli
