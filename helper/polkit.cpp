#include "helper/polkit.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>

#include "helper/fileio.h"
#include "helper/unix_socket.h"

namespace tarvik::helper::polkit {
namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
// A stat line is one short line; anything near this is not one.
constexpr size_t kMaxStat = 4096;

struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
  public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e_); }
    sd_bus_error* get() { return &e_; }

  private:
    sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// sd-bus returns negative errno values.
Error busFailure(std::string_view what, int r, BusError* detail = nullptr) {
    std::string text(what);
    text += ": ";
    if (detail && sd_bus_error_is_set(detail->get())) {
        text += detail->get()->name;
        if (detail->get()->message) text.append(" (").append(detail->get()->message).append(")");
    } else {
        text += errnoText(-r);
    }
    return makeError("polkit: " + text);
}

Result<uint64_t> parseNumber(std::string_view s) {
    if (s.empty() || s.size() > 20) return makeError("not a number");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return makeError("not a number");
        uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        if (next / 10 != v) return makeError("number too large");
        v = next;
    }
    return v;
}

}  // namespace

Result<uint64_t> parseStartTime(std::string_view line) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return makeError("stat: no command name");
    // After ')' come field 3 (state) onwards; starttime is field 22.
    std::string_view rest = line.substr(close + 1);
    int field = 2;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        size_t end = i;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end == i) break;
        if (++field == 22) {
            auto v = parseNumber(rest.substr(i, end - i));
            if (!v) return wrap("stat: start time", v.error());
            return v;
        }
        i = end;
    }
    return makeError("stat: too few fields");
}

Result<Subject> processSubject(pid_t pid, uid_t uid, const std::string& procRoot) {
    auto stat = readWholeFile(procRoot + "/" + std::to_string(pid) + "/stat", kMaxStat);
    if (!stat) return wrap("polkit", stat.error());
    auto start = parseStartTime(*stat);
    if (!start) return wrap("polkit", start.error());
    return Subject{pid, *start, uid};
}

Status checkAuthorization(const Subject& subject, std::string_view action,
                          std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    // Our own connection: sd-bus objects must stay on the thread that made them, and this
    // runs on the connection's thread.
    int r = sd_bus_open_system(&raw);
    Bus bus(raw);
    if (r < 0) return busFailure("system bus", r);

    sd_bus_message* rawMsg = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawMsg, kService, kObject, kInterface,
                                       "CheckAuthorization");
    Message call(rawMsg);
    if (r < 0) return busFailure("request", r);

    const std::string actionId(action);
    // subject (sa{sv}), action_id s, details a{ss}, flags u (0: no interaction),
    // cancellation_id s.
    r = sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                              static_cast<uint32_t>(subject.pid), "start-time", "t",
                              subject.startTime, "uid", "i", static_cast<int32_t>(subject.uid),
                              actionId.c_str(), 0, 0u, "");
    if (r < 0) return busFailure("request", r);

    BusError error;
    sd_bus_message* rawReply = nullptr;
    const auto usec = static_cast<uint64_t>(timeout.count()) * 1000;
    r = sd_bus_call(bus.get(), call.get(), usec, error.get(), &rawReply);
    Message reply(rawReply);
    if (r < 0) return busFailure("CheckAuthorization", r, &error);

    int authorized = 0;
    int challenge = 0;
    r = sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}");
    if (r > 0) r = sd_bus_message_read(reply.get(), "bb", &authorized, &challenge);
    if (r <= 0) return busFailure("reply", r == 0 ? -EBADMSG : r);
    if (authorized) return std::nullopt;
    return makeError(challenge ? "polkit: authentication required" : "polkit: not authorized");
}

}  // namespace tarvik::helper::polkit
