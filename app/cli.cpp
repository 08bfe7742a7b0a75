// The command line's side: parse, ask the running program over the session bus, wait for the
// connection to settle, print.
#include "app/cli.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bus_names.h"
#include "app/conn_phase.h"
#include "app/unix_conn.h"
#include "helperproto/command.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::app::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A connect runs through the account, the helper and the exit check; a minute covers a slow one.
constexpr auto kConnectWait = std::chrono::seconds(60);
// The limit settle() puts on a disconnect. It has no effect on the timeout of a single bus call.
constexpr auto kDisconnectWait = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(200);
// Applies to each bus call separately, so one unanswered poll inside settle() can last 10 seconds
// by itself.
constexpr int kCallTimeoutMs = 10000;
// Counts the words up to and including --exclude; the command after it has its own limit,
// kMaxCommandArgs.
constexpr size_t kMaxArgs = 8;
// 1 << 20 is 1048576 bytes. callControl() empties a longer answer.
constexpr size_t kMaxReply = 1 << 20;

// Owns the error a GLib call may fill in. The destructor also runs when no error was set, which
// g_clear_error accepts, so every return path can leave the cleanup to it.
struct GErr {
    GError* e = nullptr;
    ~GErr() { g_clear_error(&e); }
};

// Holds one reference to the session bus connection, which GLib shares within the process; the
// destructor gives back only that reference.
struct Bus {
    GDBusConnection* conn = nullptr;
    ~Bus() {
        if (conn) g_object_unref(conn);
    }
};

// NotRunning is kept apart from Failed because callers treat it differently: Status then asks the
// helper, and the other bus commands exit with 3 instead of 1.
enum class CallOutcome { Ok, NotRunning, Failed };

// Starts as Failed, so success has to be set explicitly.
struct Reply {
    CallOutcome outcome = CallOutcome::Failed;
    std::string text;  // the answer, or why not
};

// Makes one blocking call to the running program. A floating params, as g_variant_new returns it,
// is taken over by the call, so callers must not unref it. The reply type is left open: a method
// that returns nothing still ends as Ok, with an empty text.
Reply callControl(GDBusConnection* conn, const char* method, GVariant* params) {
    GErr err;
    // NO_AUTO_START keeps the bus from launching the program just because a command asked it
    // something; an absent program must show up as an error here.
    GVariant* out = g_dbus_connection_call_sync(
        conn, bus::kAppId, bus::kControlPath, bus::kControlInterface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err.e);
    Reply r;
    if (!out) {
        // The first two errors mean that nobody owns the name. The other two mean that the name is
        // owned but the control object or method is not there, which counts as not running too.
        bool absent = g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        r.outcome = absent ? CallOutcome::NotRunning : CallOutcome::Failed;
        if (err.e) {
            // A remote error's message starts with a "GDBus.Error:name:" prefix. Stripping it
            // leaves the text the user should read; the returned name is a separate allocation and
            // needs its own g_free.
            gchar* remote = g_dbus_error_get_remote_error(err.e);
            if (remote) g_dbus_error_strip_remote_error(err.e);
            g_free(remote);
            r.text = err.e->message;
        }
        return r;
    }
    if (g_variant_is_of_type(out, G_VARIANT_TYPE("(s)"))) {
        const gchar* s = nullptr;
        // "&s" lends a pointer into out instead of copying, so the string has to be copied into
        // r.text before out is released below.
        g_variant_get(out, "(&s)", &s);
        r.text = s ? s : "";
        // An oversized answer becomes an empty text while the outcome stays Ok; fetchState() then
        // rejects it, because an empty text is not a JSON object.
        if (r.text.size() > kMaxReply) r.text.clear();
    }
    g_variant_unref(out);
    r.outcome = CallOutcome::Ok;
    return r;
}

// Gives the program's state, or nothing with the reason in *why. The outcome is stored before the
// first return, so a caller may pass an uninitialised variable and read it after any result.
std::optional<json> fetchState(GDBusConnection* conn, std::string* why,
                               CallOutcome* outcome = nullptr) {
    Reply r = callControl(conn, "Status", nullptr);
    if (outcome) *outcome = r.outcome;
    if (r.outcome != CallOutcome::Ok) {
        *why = r.text;
        return std::nullopt;
    }
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so the check below catches it together with valid JSON of another kind.
    json j = json::parse(r.text, nullptr, false);
    if (!j.is_object()) {
        *why = "the program's answer is not a JSON object";
        return std::nullopt;
    }
    return j;
}

// A missing key, a value of another type and a j that is not an object all give an empty string,
// so callers test for emptiness only.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Looks the code up in the state's server list. Country "Sweden", city "Malmo" and code "se1" give
// "Sweden, Malmo (se1)"; without a country it is "Malmo (se1)". With no match, or neither name,
// the bare code comes back.
std::string placeName(const json& state, const std::string& code) {
    auto servers = state.find("servers");
    if (servers == state.end() || !servers->is_array()) return code;
    for (const auto& s : *servers) {
        if (text(s, "code") != code) continue;
        std::string name = text(s, "country_name");
        std::string city = text(s, "city");
        if (!city.empty()) name += name.empty() ? city : ", " + city;
        return name.empty() ? code : name + " (" + code + ")";
    }
    return code;
}

void printJson(const json& j) {
    std::printf("%s\n", j.dump().c_str());
}

void printState(const json& state, bool asJson) {
    if (asJson) {
        // Works on a copy, since the caller's state is const. The server list is dropped here
        // because --locations prints it.
        json out = state;
        out.erase("servers");
        out["window"] = "running";
        printJson(out);
        return;
    }
    std::string phase = text(state, "connection");
    std::printf("window: running\nconnection: %s\n", phase.c_str());
    // The phase is printed as received, but only a name that parses to Connected counts as up; an
    // unknown name therefore hides the exit address below.
    bool up = conn::parsePhase(phase) == conn::Phase::Connected;
    std::string code = text(state, "location");
    if (!code.empty()) std::printf("location: %s\n", placeName(state, code).c_str());
    if (auto s = text(state, "stage"); !s.empty()) std::printf("stage: %s\n", s.c_str());
    if (auto s = text(state, "reason"); !s.empty()) std::printf("reason: %s\n", s.c_str());
    if (auto s = text(state, "exitIp"); !s.empty() && up) {
        std::printf("address: %s\n", s.c_str());
    }
    auto held = state.find("alwaysRequireVpn");
    // The type is checked before get<bool>(), which would throw on another type. A missing value
    // shows as off.
    bool on = held != state.end() && held->is_boolean() && held->get<bool>();
    std::printf("always require VPN: %s\n", on ? "on" : "off");
}

// The helper alone, when no window runs: one "status" exchange on its socket.
int helperStatus(const Env& env, bool asJson) {
    // The "window" key is set first, so the JSON form tells the two cases apart: printState()
    // writes "running" under the same key.
    json out = {{"window", "not running"}};
    auto conn = UnixConn::dial(env.helperSocket, std::chrono::seconds(2));
    std::optional<helperproto::helperResp> st;
    std::string why;
    if (conn) {
        // One deadline covers both the write and the read, so together they get 5 seconds after a
        // dial of at most 2. The first step that fails leaves its text in why and st empty.
        auto deadline = UnixConn::Clock::now() + std::chrono::seconds(5);
        if (auto e = conn->writeAll(
                helperproto::encodeRequest(helperproto::forCommand(helperproto::Command::Status)),
                deadline)) {
            why = e->text;
        } else if (auto line = conn->readLine(deadline, kReadBuffer); !line) {
            why = line.error().text;
        } else if (auto resp = helperproto::decodeResponse(*line); !resp) {
            why = resp.error().text;
        } else {
            st = *resp;
        }
    } else {
        why = conn.error().text;
    }
    if (st) {
        out["helper"] = {{"running", st->running},
                         {"blocked", st->blocked},
                         {"serverIp", st->serverIP},
                         {"since", st->since},
                         {"alwaysRequireVpn", st->alwaysRequire}};
    } else {
        out["helper"] = {{"error", why}};
    }
    if (asJson) {
        printJson(out);
    } else {
        std::printf("window: not running\n");
        if (!st) {
            std::printf("helper: not reachable (%s)\n", why.c_str());
        } else {
            std::printf("helper: %s%s\n", st->running ? "tunnel up" : "tunnel down",
                        st->blocked ? ", traffic blocked" : "");
            if (st->running) std::printf("server: %s\n", st->serverIP.c_str());
            std::printf("always require VPN: %s\n", st->alwaysRequire ? "on" : "off");
        }
    }
    // Exits with 3 even when the helper answered: the code reports on the window, not on the
    // tunnel.
    return kNotRunning;
}

int notRunning() {
    std::fprintf(stderr, "tarvik: the window is not running\n");
    return kNotRunning;
}

// The phase the program's answer names; nothing when it names none we know.
std::optional<conn::Phase> phaseOf(const json& state) {
    return conn::parsePhase(text(state, "connection"));
}

// Gives 0 for a missing or non-integer value, so two states without a session start compare as
// equal in settle().
int64_t number(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Waits until the connection leaves the transitional phases; "down" counts as settled only once
// the request has been seen to start. A connect made while up is done only with a new session
// (a switch starts one), not with the old one still showing.
int settle(GDBusConnection* conn, const Request& req, const std::optional<json>& before) {
    // Polls Status until the request has a result, prints that state and turns it into an exit
    // code. before is the state fetched ahead of the request; if it is empty, the first Connected
    // seen counts as the new connection.
    bool connecting = req.verb == Verb::Connect;
    bool wasUp = before && phaseOf(*before) == conn::Phase::Connected;
    int64_t oldSession = before ? number(*before, "sessionStart") : 0;
    // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait.
    // The limit is checked between polls; a call already under way may finish after it.
    auto limit = Clock::now() + (connecting ? kConnectWait : kDisconnectWait);
    bool started = !connecting;
    std::string why;
    while (Clock::now() < limit) {
        // One failed fetch ends the wait as a failure, without a retry.
        auto state = fetchState(conn, &why);
        if (!state) {
            std::fprintf(stderr, "tarvik: %s\n", why.c_str());
            return kFailed;
        }
        using conn::Phase;
        std::optional<Phase> phase = phaseOf(*state);
        bool down = phase == Phase::Disconnected;
        // Any phase but Disconnected marks the start, including a name that does not parse.
        if (!down) started = true;
        // If the state before was Connected with sessionStart 1000, a poll showing Connected with
        // 1000 is still the old session and the loop goes on; Connected with 2000 is the new one.
        bool newUp =
            phase == Phase::Connected && (!wasUp || number(*state, "sessionStart") != oldSession);
        // Error and Blocked end a connect because they are results, not steps on the way. A
        // disconnect waits for Disconnected alone, and succeeds on the first poll if the tunnel is
        // already down.
        bool done = connecting ? (newUp || phase == Phase::Error || phase == Phase::Blocked ||
                                  (started && down))
                               : down;
        if (done) {
            printState(*state, req.json);
            // The state is printed either way, so a script must use the exit code to tell a
            // connect that ended in Error, Blocked or Disconnected from one that came up.
            bool ok = connecting ? phase == Phase::Connected : true;
            return ok ? kOk : kFailed;
        }
        std::this_thread::sleep_for(kPoll);
    }
    std::fprintf(stderr, "tarvik: the connection did not settle in time\n");
    return kFailed;
}

int locations(const json& state, bool asJson) {
    json list = json::array();
    auto servers = state.find("servers");
    // A missing or malformed list stays an empty array, which prints as [] in JSON and as no lines
    // in text, and still exits with 0.
    if (servers != state.end() && servers->is_array()) list = *servers;
    if (asJson) {
        printJson(list);
        return kOk;
    }
    for (const auto& s : list) {
        std::string ping = "-";
        // The ping is null while there is no measurement (see controlSnapshot()); the column then
        // shows "-".
        if (auto p = s.find("ping"); p != s.end() && p->is_number_integer()) {
            ping = std::to_string(p->get<int64_t>()) + " ms";
        }
        std::printf("%-8s %-32s %s\n", text(s, "code").c_str(),
                    placeName(state, text(s, "code")).c_str(), ping.c_str());
    }
    return kOk;
}

}  // namespace

// Printed by run() for --help. The commands must stay in step with parse(), and the exit codes
// with the constants in cli.h.
std::string usage() {
    return "usage: tarvik [COMMAND] [--json]\n"
           "Without a command, opens the Tarvik VPN window, or brings the open one to the front.\n"
           "\n"
           "Commands (they ask the running window; --status, --split and --exclude also work "
           "without it):\n"
           "  --status                         show the connection, location, exit address and "
           "Always require VPN\n"
           "  --connect [CODE|auto]            connect to a location (default: the automatic "
           "choice) and wait\n"
           "  --disconnect                     disconnect and wait until the tunnel is down\n"
           "  --locations                      list the locations: code, country, city, latency\n"
           "  --set always-require-vpn=on|off  keep the computer blocked whenever the tunnel is "
           "not up\n"
           "  --split list                     list the programs that bypass the tunnel (asks "
           "tarvikd)\n"
           "  --split add PATH                 let the program at PATH (or a name in PATH) "
           "bypass the tunnel\n"
           "  --split remove PATH              send the program at PATH through the tunnel "
           "again\n"
           "  --exclude -- COMMAND [ARGS...]   run one command outside the tunnel, once, "
           "without listing it\n"
           "  --help, -h                       show this help\n"
           "\n"
           "Options:\n"
           "  --json                           print the answer as one JSON object (with a "
           "command)\n"
           "\n"
           "Exit codes: 0 done, 1 failed, 2 usage, 3 the window is not running\n";
}

namespace {

// "always-require-vpn=on": the setting and its value.
Status parseSetting(std::string_view text, Request& r) {
    // In "always-require-vpn=on" the sign is at 18, so the key is the first 18 characters and the
    // value starts at 19. Without a sign, substr(0, npos) makes the whole text the key.
    size_t eq = text.find('=');
    std::string_view key = text.substr(0, eq);
    if (key != "always-require-vpn")
        return makeError("unknown setting " + std::string(key.substr(0, 64)) +
                         " (known: always-require-vpn)");
    // The npos case needs its own branch: npos + 1 wraps to 0 and would make the whole text the
    // value. An empty value is refused on the next line.
    std::string_view value = eq == std::string_view::npos ? "" : text.substr(eq + 1);
    if (value != "on" && value != "off") return makeError("always-require-vpn: on or off");
    r.setting = Setting::AlwaysRequireVPN;
    r.on = value == "on";
    return std::nullopt;
}

// "list", "add PATH", "remove PATH" after --split, from args[i + 1] on; i is left on the last
// word taken.
Status parseSplit(const std::vector<std::string>& args, size_t& i, Request& r) {
    if (i + 1 >= args.size()) return makeError("--split needs list, add PATH or remove PATH");
    // Stepping i here tells parse() that the word is taken; its own ++i then moves on to the next
    // one.
    const std::string& op = args[++i];
    if (op == "list") {
        r.splitOp = SplitOp::List;
        return std::nullopt;
    }
    if (op != "add" && op != "remove")
        return makeError("--split: unknown " + op.substr(0, 64) + " (list, add or remove)");
    r.splitOp = op == "add" ? SplitOp::Add : SplitOp::Remove;
    // An empty path must be refused here, because runSplit() looks at the first character of the
    // path on a removal.
    if (i + 1 >= args.size() || args[i + 1].empty())
        return makeError("--split " + op + " needs a program's path");
    r.path = args[++i];
    return std::nullopt;
}

}  // namespace

// Turns the words into one Request, or an error that names the first problem. No words at all give
// the defaults, which is Verb::Window. Nothing is run or looked up here.
Result<Request> parse(const std::vector<std::string>& args) {
    // The command of --exclude is the rest of the line, whatever it holds.
    size_t own = args.size();
    // own ends up just past the first --exclude, or at the end of the line if there is none. For
    // "--exclude -- ls -l" it is 1, leaving three words for the command's limit.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--exclude") {
            own = i + 1;
            break;
        }
    }
    if (own > kMaxArgs) return makeError("too many arguments");
    // An optional "--" counts towards this limit as well. What passes here also fits the size
    // check in runExcluded().
    if (args.size() - own > kMaxCommandArgs + 1) return makeError("too many arguments");
    Request r;
    bool verbSeen = false;
    // Records the command and refuses a second one, even the same one repeated. The branches below
    // read a command's operands only after this has succeeded.
    auto verb = [&](Verb v) -> Status {
        if (verbSeen) return makeError("one command at a time");
        verbSeen = true;
        r.verb = v;
        return std::nullopt;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        Status err;
        if (a == "--status") {
            err = verb(Verb::Status);
        } else if (a == "--disconnect") {
            err = verb(Verb::Disconnect);
        } else if (a == "--locations") {
            err = verb(Verb::Locations);
        } else if (a == "--help" || a == "-h") {
            err = verb(Verb::Help);
        } else if (a == "--connect") {
            err = verb(Verb::Connect);
            // The location is optional: the next word is taken unless it starts with "--".
            // "--connect se1 --json" sets the code to se1, while "--connect --json" leaves it at
            // "auto".
            if (!err && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) r.code = args[++i];
        } else if (a == "--set" || a.rfind("--set=", 0) == 0) {
            err = verb(Verb::Set);
            if (!err) {
                if (a == "--set" && i + 1 >= args.size())
                    return makeError("--set needs always-require-vpn=on|off");
                // Accepts both "--set KEY=VALUE" and "--set=KEY=VALUE"; 6 is the length of
                // "--set=". The substring is a temporary that lives until the call returns, which
                // is enough because parseSetting() stores no view of it.
                err = parseSetting(a == "--set" ? args[++i] : a.substr(6), r);
            }
        } else if (a == "--split") {
            err = verb(Verb::Split);
            if (!err) err = parseSplit(args, i, r);
        } else if (a == "--exclude") {
            err = verb(Verb::Exclude);
            if (err) return *err;
            // Skips one "--" if it is there: with --exclude at 0, "--exclude -- ls" starts the
            // command at 2 and "--exclude ls" at 1. A later "--" belongs to the command.
            size_t from = i + 1 < args.size() && args[i + 1] == "--" ? i + 2 : i + 1;
            if (from >= args.size() || args[from].empty())
                return makeError("--exclude needs a command: --exclude -- COMMAND [ARGS...]");
            r.command.assign(args.begin() + static_cast<ptrdiff_t>(from), args.end());
            // Everything that follows is the command's, so a "--json" behind it goes to that
            // program and is not read as our option.
            break;
        } else if (a == "--json") {
            r.json = true;
        } else {
            return makeError("unknown argument " + a.substr(0, 64));
        }
        if (err) return *err;
    }
    // Checked after the loop because --json may stand before or after its command.
    if (r.json && !verbSeen) return makeError("--json goes with a command");
    if (r.json && r.verb == Verb::Exclude) return makeError("--json does not go with --exclude");
    return r;
}

// Builds the text that fetchState() parses. The key names are a contract with printState(),
// settle() and placeName(), which treat a missing key as empty or 0 without complaint, so a rename
// has to be made on both sides. Fields are copied one by one: a new field of State stays private
// until it is added here.
std::string controlSnapshot(const State& s) {
    json servers = json::array();
    for (const auto& v : s.Servers) {
        json one = {{"code", v.server->Code},
                    {"country_name", v.server->CountryName},
                    {"city", v.server->City},
                    {"ping", v.Ping ? json(*v.Ping) : json(nullptr)}};
        servers.push_back(std::move(one));
    }
    json out = {{"connection", std::string(conn::phaseName(s.Connection))},
                {"stage", std::string(conn::stageName(s.Stage))},
                {"reason", s.Reason},
                {"attempt", s.Attempt},
                {"location", s.Selected},
                {"exitIp", s.ExitIP},
                {"homeIp", s.HomeIP},
                {"sessionStart", s.SessionStart},
                {"helperOk", s.HelperOK},
                {"alwaysRequireVpn", s.AlwaysRequireVPN},
                {"servers", servers}};
    return out.dump();
}

int run(const Request& req, const Env& env) {
    if (req.verb == Verb::Help) {
        std::printf("%s", usage().c_str());
        return kOk;
    }
    // Split and Exclude leave before the bus is opened, since they talk to tarvikd and must work
    // without a session bus.
    if (req.verb == Verb::Split) return runSplit(req, env);
    if (req.verb == Verb::Exclude) return runExcluded(req.command, env);
    Bus bus;
    GErr err;
    bus.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
    if (!bus.conn) {
        // Without a session bus no window can be reached, so this is handled like a window that is
        // not running.
        if (req.verb == Verb::Status) return helperStatus(env, req.json);
        return notRunning();
    }

    std::string why;
    switch (req.verb) {
        case Verb::Status: {
            CallOutcome outcome;
            auto state = fetchState(bus.conn, &why, &outcome);
            // Tested before state, because an absent window also gives an empty state but has the
            // helper as a second source.
            if (outcome == CallOutcome::NotRunning) return helperStatus(env, req.json);
            if (!state) break;
            printState(*state, req.json);
            return kOk;
        }
        case Verb::Locations: {
            CallOutcome outcome;
            auto state = fetchState(bus.conn, &why, &outcome);
            if (outcome == CallOutcome::NotRunning) return notRunning();
            if (!state) break;
            return locations(*state, req.json);
        }
        case Verb::Connect:
        case Verb::Disconnect: {
            // Must come before the request: settle() compares against this state to tell a new
            // session from the old one. A failure here is not reported, as the call below meets
            // the same trouble and sets why itself.
            std::optional<json> before = fetchState(bus.conn, &why);
            Reply r = req.verb == Verb::Connect
                          ? callControl(bus.conn, "Connect", g_variant_new("(s)", req.code.c_str()))
                          : callControl(bus.conn, "Disconnect", nullptr);
            if (r.outcome == CallOutcome::NotRunning) return notRunning();
            if (r.outcome != CallOutcome::Ok) {
                why = r.text;
                break;
            }
            return settle(bus.conn, req, before);
        }
        case Verb::Set: {
            // "(b)" reads an int from the variable arguments, which is what a bool is promoted to.
            Reply r = callControl(bus.conn, "SetAlwaysRequire", g_variant_new("(b)", req.on));
            if (r.outcome == CallOutcome::NotRunning) return notRunning();
            if (r.outcome != CallOutcome::Ok) {
                why = r.text;
                break;
            }
            // Prints the value that was asked for once the call has succeeded; the state is not
            // fetched again.
            if (req.json)
                printJson({{"alwaysRequireVpn", req.on}});
            else
                std::printf("always require VPN: %s\n", req.on ? "on" : "off");
            return kOk;
        }
        // Split, Exclude and Help have returned above and Window has nothing to ask for, so a
        // Request with that verb gets the usage code.
        case Verb::Window:
        case Verb::Split:
        case Verb::Exclude:
        case Verb::Help:
            return kUsage;
    }
    // Reached by the breaks above, each of which leaves the reason in why.
    std::fprintf(stderr, "tarvik: %s\n", why.c_str());
    return kFailed;
}

}  // namespace tarvik::app::cli
