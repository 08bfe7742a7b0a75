/*
 * Writes a helperResp as one JSON line and reads such a line back. Both directions go through
 * members(), which hands each field with its key to a visitor: encodeResponse passes a Writer that
 * appends text, decodeResponse a Reader that looks the key up in the parsed object. A member added
 * there is therefore written and read without further code, provided both visitors have an
 * overload for its type. Presence matters to the Writer alone; the Reader lets any member be
 * absent.
 */
#include "helperproto/reply.h"

#include <nlohmann/json.hpp>

#include "helperproto/escape.h"

namespace tarvik::helperproto {
namespace {

using json = nlohmann::json;

enum class Presence {
    Always,
    WhenSet,  // left out while it holds its zero value
};

// Every member in wire order, for the writer and the reader alike.
template <class R, class F>
void members(R& r, F&& f) {
    f("ok", r.ok, Presence::Always);
    f("error", r.error, Presence::WhenSet);
    f("running", r.running, Presence::Always);
    f("blocked", r.blocked, Presence::WhenSet);
    f("server_ip", r.serverIP, Presence::WhenSet);
    f("since", r.since, Presence::WhenSet);
    f("up", r.up, Presence::Always);
    f("down", r.down, Presence::Always);
    f("net_changes", r.netChanges, Presence::WhenSet);
    f("version", r.version, Presence::WhenSet);
    f("xray", r.xray, Presence::WhenSet);
    f("always_require", r.alwaysRequire, Presence::WhenSet);
    f("split_apps", r.splitApps, Presence::WhenSet);
    f("split_while_blocked", r.splitWhileBlocked, Presence::WhenSet);
    f("split_unavailable", r.splitUnavailable, Presence::WhenSet);
}

// Appends to the caller's string, which must outlive it. The closing brace is left to
// encodeResponse.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void operator()(std::string_view key, bool v, Presence p) {
        if (p == Presence::WhenSet && !v) return;
        name(key);
        out_ += v ? "true" : "false";
    }
    void operator()(std::string_view key, int64_t v, Presence p) {
        if (p == Presence::WhenSet && v == 0) return;
        name(key);
        out_ += std::to_string(v);
    }
    void operator()(std::string_view key, const std::string& v, Presence p) {
        if (p == Presence::WhenSet && v.empty()) return;
        name(key);
        appendJsonString(out_, v, Escaping::HtmlSafe);
    }
    void operator()(std::string_view key, const std::vector<SplitApp>& v, Presence p) {
        if (p == Presence::WhenSet && v.empty()) return;
        name(key);
        out_ += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            out_ += i ? ",{\"path\":" : "{\"path\":";
            appendJsonString(out_, v[i].path, Escaping::HtmlSafe);
            if (!v[i].desktop.empty()) {
                out_ += ",\"desktop\":";
                appendJsonString(out_, v[i].desktop, Escaping::HtmlSafe);
            }
            out_ += '}';
        }
        out_ += ']';
    }

  private:
    void name(std::string_view key) {
        // The first member written opens the object and later ones put a comma before themselves.
        // Members that are left out return before this call, so they leave no stray comma.
        out_ += first_ ? "{\"" : ",\"";
        first_ = false;
        out_.append(key).append("\":");
    }

    std::string& out_;
    bool first_ = true;
};

// Keeps the first error and skips every later member, so decodeResponse can run through them all
// and check once at the end.
class Reader {
  public:
    explicit Reader(const json& j) : j_(j) {}

    void operator()(const char* key, bool& out, Presence) {
        if (const json* v = get(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                fail(key, "a boolean");
        }
    }
    void operator()(const char* key, int64_t& out, Presence) {
        if (const json* v = get(key)) {
            // Non-negative numbers are parsed as unsigned, so their upper half is ruled out before
            // the conversion: 9223372036854775807 passes, 9223372036854775808 does not fit int64_t
            // and is refused. 1.0 is a float and is refused too.
            if (v->is_number_integer() &&
                !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
                out = v->get<int64_t>();
            } else {
                fail(key, "an integer");
            }
        }
    }
    void operator()(const char* key, std::string& out, Presence) {
        if (const json* v = get(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                fail(key, "a string");
        }
    }

    void operator()(const char* key, std::vector<SplitApp>& out, Presence) {
        const json* v = get(key);
        if (!v) return;
        if (!v->is_array()) return fail(key, "an array");
        for (const json& e : *v) {
            // A failure part-way leaves the earlier entries in out; decodeResponse then returns
            // the error and drops the whole reply.
            if (!e.is_object()) return fail(key, "objects with a path");
            auto path = e.find("path");
            if (path == e.end() || !path->is_string()) return fail(key, "objects with a path");
            SplitApp app{path->get<std::string>(), {}};
            // desktop may be missing or null and then stays empty, matching the Writer, which
            // leaves an empty one out.
            if (auto d = e.find("desktop"); d != e.end() && !d->is_null()) {
                if (!d->is_string()) return fail(key, "a string desktop entry");
                app.desktop = d->get<std::string>();
            }
            out.push_back(std::move(app));
        }
    }

    Status error() const { return err_; }

  private:
    const json* get(const char* key) {
        auto it = j_.find(key);
        if (err_ || it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void fail(const char* key, const char* want) {
        if (!err_) err_ = makeError(std::string("helper answer: ") + key + ": expected " + want);
    }

    const json& j_;
    Status err_;
};

}  // namespace

std::string encodeResponse(const helperResp& r) {
    std::string out;
    Writer w(out);
    members(r, w);
    // The opening brace is sure to be there, because "ok" is written with Presence::Always; with
    // WhenSet members alone, an all-zero reply would be a lone closing brace.
    out += "}\n";
    return out;
}

Result<helperResp> decodeResponse(std::string_view line) {
    // The last argument turns exceptions off: bad input comes back as a discarded value, tested
    // next.
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) return makeError("helper answer: invalid JSON");
    helperResp r;
    if (j.is_null()) return r;
    if (!j.is_object()) return makeError("helper answer: expected a JSON object");
    Reader reader(j);
    members(r, reader);
    if (auto err = reader.error()) return *err;
    return r;
}

}  // namespace tarvik::helperproto
