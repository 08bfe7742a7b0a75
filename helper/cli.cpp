/*
 * Turns tarvikd's arguments into either an Options to run with or an Exit carrying text and a
 * code; it prints nothing and ends nothing itself. parse walks the arguments once from left to
 * right, splits each into a name and an optional value, and returns at the first complaint,
 * dropping whatever was set before it. Help gives code 0 and a complaint code 2, both with the
 * usage text.
 */
#include "helper/cli.h"

#include <array>
#include <optional>

namespace tarvik::helper::cli {
namespace {

constexpr std::string_view kSocketHelp = "unix socket to listen on";
constexpr std::string_view kStateHelp =
    "directory that keeps Always require VPN across restarts (default: beside the socket)";
constexpr std::string_view kOnceHelp =
    "exit when the client disconnects and the tunnel is down (pkexec mode)";

// Only these exact spellings count: "tRUE" or "yes" gives nullopt, which parse turns into a
// complaint rather than a default.
std::optional<bool> parseBool(std::string_view v) {
    static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 6> no = {"0",     "f",     "F",
                                                           "false", "FALSE", "False"};
    for (auto y : yes)
        if (v == y) return true;
    for (auto n : no)
        if (v == n) return false;
    return std::nullopt;
}

// Directly below the cgroup2 root, named so that nobody takes it for another program's.
bool splitGroupName(std::string_view v) {
    constexpr std::string_view kPrefix = "tarvik-split";
    // substr clamps to the length, so a name shorter than the prefix compares unequal instead of
    // throwing. The 64 characters include the prefix. As '/' and '.' are not accepted below, the
    // name can't lead to another directory: "tarvik-split-t1" passes, "tarvik-split/x" does not.
    if (v.size() > 64 || v.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Exit complain(std::string complaint) {
    return Exit{2, "tarvikd: " + complaint + "\n" + usage()};
}

}  // namespace

std::string usage() {
    std::string out = "usage: tarvikd [--socket PATH] [--state DIR] [--once]\n";
    // parse has no branch for --boot-block or --unblock: runDaemon takes its mode flag off the
    // front first, and either one left among the arguments is an unknown option.
    out += "       tarvikd --boot-block [--state DIR]\n";
    out += "       tarvikd --unblock [--socket PATH]\n";
    out += "  --socket PATH  " + std::string(kSocketHelp) + " (default \"" +
           std::string(kDefaultSocket) + "\")\n";
    out += "  --state DIR    " + std::string(kStateHelp) + "\n";
    out += "  --boot-block   apply the block of Always require VPN, when it is on, and exit\n";
    out += "  --unblock      undo what a killed helper left and remove its firewall table\n";
    out += "  --once         " + std::string(kOnceHelp) + "\n";
    out +=
        "  --socks-hop    the data path's bridge reaches its proxy core through the core's SOCKS5\n"
        "                 port on loopback, not in-process (slower: to compare the two)\n";
    out +=
        "Started through pkexec, the socket's directory must be owned by root and writable by\n"
        "root alone; only the default one is made.\n";
    return out;
}

Parsed parse(const std::vector<std::string_view>& args, const char* pkexecUid) {
    Options opts;
    // Whatever the value: even a malformed one says who started us.
    opts.pkexec = pkexecUid != nullptr;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" and anything not starting with a dash end the options.
        if (arg.size() < 2 || arg[0] != '-') break;
        // Has to come before the syntax check, where the empty body of "--" would be a complaint.
        if (arg == "--") break;

        // One dash works like two: "-socket=/a" and "--socket=/a" both leave the body "socket=/a".
        // A third dash stays in the body and is refused.
        size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string_view body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return complain("bad option syntax: " + std::string(arg));

        std::string_view name = body;
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "--socket=/a=b" has the value "/a=b". "--once=" has an
        // empty value, which is not the same as none.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }

        if (name == "help" || name == "h") return Exit{0, usage()};
        if (name == "socket") {
            if (!value) {
                if (i + 1 >= args.size()) return complain("option needs a value: --socket");
                // Advancing i keeps the loop from reading the value as an option. The next
                // argument is taken whatever it looks like, even with a leading dash.
                value = args[++i];
            }
            opts.socket = std::string(*value);
        } else if (name == "state") {
            if (!value) {
                if (i + 1 >= args.size()) return complain("option needs a value: --state");
                value = args[++i];
            }
            if (value->empty() || value->front() != '/')
                return complain("--state needs an absolute path");
            opts.stateDir = std::string(*value);
        } else if (name == "split-group") {
            if (!value) {
                if (i + 1 >= args.size()) return complain("option needs a value: --split-group");
                value = args[++i];
            }
            if (!splitGroupName(*value)) return complain("--split-group: not a group of ours");
            opts.splitGroup = std::string(*value);
        } else if (name == "socks-hop" && !value) {
            // Reached only without a value; "--socks-hop=1" falls through to the unknown option
            // complaint.
            opts.tcpHandoff = false;
        } else if (name == "once") {
            // A boolean never takes the following argument: in "--once false" the option is on,
            // and "false" then ends the options.
            if (!value) {
                opts.once = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) {
                return complain("invalid value \"" + std::string(*value) + "\" for --once");
            }
            opts.once = *b;
        } else {
            // Quotes the dashes and the name but not the value: "--foo=bar" is reported as
            // "--foo", the first 2 + 3 characters.
            return complain("unknown option: " + std::string(arg.substr(0, dashes + name.size())));
        }
    }
    return opts;
}

}  // namespace tarvik::helper::cli
