// A stand-in polkit authority for the helper's authorization tests. It owns the authority's
// name on whatever bus DBUS_SYSTEM_BUS_ADDRESS names, answers CheckAuthorization by the
// subject's uid, and appends every question it gets to a file as one JSON object a line.
//
//   polkit_stub --record FILE [--answer UID=yes|no|challenge|silent]...
//
// Unlisted uids get "no"; "silent" never answers, so that the caller's timeout shows. Prints
// "ready" once the name is owned.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Parsed command line. The map is keyed by uid, and onMessage looks up -1 for a question whose
// subject carries no uid, so an answer listed for -1 would apply to that one too.
struct Options {
    std::string record;
    std::map<int64_t, std::string> answers;
};

struct Question {
    std::string kind;
    std::map<std::string, int64_t> fields;  // pid, start-time, uid
    std::string action;
    int details = 0;
    uint32_t flags = 0;
    std::string cancellation;
};

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// Handed to sd-bus as the userdata of onMessage, so it has to outlive the bus connection. Each
// silent question adds one message reference to the vector, which is dropped when the stub is
// destroyed.
struct Stub {
    Options opts;
    std::vector<std::unique_ptr<sd_bus_message, MessageUnref>> unanswered;
};

// Reads one variant as a signed 64-bit number and leaves the cursor just behind it. The signature
// has to be peeked first, since entering the container needs it. The end of the enclosing
// container (a peek of 0) or a type other than a variant gives -EBADMSG.
int readVariantNumber(sd_bus_message* m, int64_t* out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0 || type != 'v') return r < 0 ? r : -EBADMSG;
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return r;
    if (std::strcmp(contents, "u") == 0) {
        uint32_t v = 0;
        r = sd_bus_message_read(m, "u", &v);
        *out = v;
    } else if (std::strcmp(contents, "t") == 0) {
        // A value above INT64_MAX turns negative in the cast below: UINT64_MAX would be recorded
        // as -1.
        uint64_t v = 0;
        r = sd_bus_message_read(m, "t", &v);
        *out = static_cast<int64_t>(v);
    } else if (std::strcmp(contents, "i") == 0) {
        int32_t v = 0;
        r = sd_bus_message_read(m, "i", &v);
        *out = v;
    } else {
        // Other types are stepped over, not refused; sd-bus will not leave a container that still
        // has unread contents.
        r = sd_bus_message_skip(m, contents);
        *out = -1;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Walks the arguments in wire order, (sa{sv}) s a{ss} u s, with each call moving the message's
// cursor, so no read can be moved or left out. Returns 0 or a negative errno; on failure the
// question may be half filled.
int parse(sd_bus_message* m, Question* q) {
    int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
    const char* s = nullptr;
    if (r >= 0) r = sd_bus_message_read(m, "s", &s);
    if (r < 0) return r;
    q->kind = s;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering returns 0 at the end of the array, which ends the loop normally; a negative result
    // ends it too and is caught right after.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        int64_t v = 0;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        std::string k = key;
        if ((r = readVariantNumber(m, &v)) < 0) return r;
        q->fields[k] = v;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    // Leaves the array first, then the subject struct around it; only then is the action id the
    // next thing to read.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_read(m, "s", &s)) < 0) return r;
    q->action = s;
    if ((r = sd_bus_message_enter_container(m, 'a', "{ss}")) < 0) return r;
    // Details are counted but not kept, so the record shows how many pairs came and not what they
    // held.
    const char* dk = nullptr;
    const char* dv = nullptr;
    while ((r = sd_bus_message_read(m, "{ss}", &dk, &dv)) > 0) ++q->details;
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_read(m, "us", &q->flags, &s)) < 0) return r;
    q->cancellation = s;
    return 0;
}

// Opens, appends and closes for each question, so the line has been handed to the file before
// onMessage sends its reply and a caller that has its answer can read it.
void record(const Options& opts, const Question& q) {
    nlohmann::json j = {{"kind", q.kind},     {"subject", q.fields},
                        {"action", q.action}, {"details", q.details},
                        {"flags", q.flags},   {"cancellation", q.cancellation}};
    if (FILE* f = std::fopen(opts.record.c_str(), "a")) {
        std::fprintf(f, "%s\n", j.dump().c_str());
        std::fclose(f);
    }
}

// Follows the sd-bus handler convention: 0 leaves the message to other handlers, a positive value
// marks it as handled, and a negative one makes sd-bus send the error to the caller.
int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* stub = static_cast<Stub*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.PolicyKit1.Authority",
                                       "CheckAuthorization")) {
        return 0;
    }
    Question q;
    if (int r = parse(m, &q); r < 0) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.InvalidArgs", "bad arguments");
    }
    record(stub->opts, q);
    // With --answer 1000=yes, uid 1000 finds "yes" and is sent (true, false, {}), while uid 1001
    // finds nothing, becomes "no" and is sent (false, false, {}).
    auto it = stub->opts.answers.find(q.fields.count("uid") ? q.fields["uid"] : -1);
    std::string answer = it == stub->opts.answers.end() ? "no" : it->second;
    if (answer == "silent") {
        stub->unanswered.emplace_back(sd_bus_message_ref(m));
        return 1;
    }
    // Both are int because sd-bus takes an int for each "b". A text other than the known answers
    // leaves both at 0, the same as "no". The last 0 in the reply is the element count of an empty
    // a{ss}.
    int authorized = answer == "yes";
    int challenge = answer == "challenge";
    return sd_bus_reply_method_return(m, "(bba{ss})", authorized, challenge, 0);
}

bool parseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--record") {
            o->record = value;
        } else if (flag == "--answer") {
            auto eq = value.find('=');
            if (eq == std::string::npos) return false;
            o->answers[std::stoll(value.substr(0, eq))] = value.substr(eq + 1);
        } else {
            return false;
        }
    }
    // The program name plus whole pairs makes argc odd. A flag left without its value, as in
    // "--record f --answer", gives 4: the loop never looks at it, and this test refuses it.
    return !o->record.empty() && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Stub stub;
    if (!parseArgs(argc, argv, &stub.opts)) {
        std::fprintf(stderr, "usage: polkit_stub --record FILE [--answer UID=ANSWER]...\n");
        return 2;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        std::fprintf(stderr, "polkit_stub: bus: %s\n", std::strerror(-r));
        return 1;
    }
    // Declared after the stub, so the bus is flushed and closed before the userdata it points to
    // goes away.
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owner(bus,
                                                                       sd_bus_flush_close_unref);
    // The object is added before the name is requested, so whoever sees the name owned also finds
    // the object. With flags 0 the request fails if another connection already owns the name.
    r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority", onMessage, &stub);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0);
    if (r < 0) {
        std::fprintf(stderr, "polkit_stub: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered in full, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    // Runs until the test kills it; a bus that goes away ends it too.
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        // More may be queued, so processing repeats until it returns 0; only then does the loop
        // block without a timeout.
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
