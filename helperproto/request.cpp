#include "helperproto/request.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "helperproto/escape.h"
#include "helperproto/utf8.h"

namespace tarvik::helperproto {
namespace {

using json = nlohmann::json;

// Key comparison without regard to case. Unicode simple folding maps only one non-ASCII
// character onto the letters of our keys: the long s (U+017F) folds to s.
bool equalFold(std::string_view key, std::string_view name) {
    size_t i = 0;
    for (char want : name) {
        if (i >= key.size()) return false;
        char c = key[i];
        if (c == '\xC5' && i + 1 < key.size() && key[i + 1] == '\xBF') {
            c = 's';
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != want) return false;
        ++i;
    }
    return i == key.size();
}

// Walks the top level of the document in order, so that a repeated key takes its last value
// and nested values of unknown keys are skipped without being kept.
class RequestSax {
  public:
    explicit RequestSax(helperReq& out) : out_(out) {}

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool) { return scalar(Kind::Other); }
    bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Other); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
    bool binary(json::binary_t&) { return scalar(Kind::Other); }
    bool string(json::string_t& s) {
        if (depth_ == 1 && target_) {
            *target_ = std::move(s);
            target_ = nullptr;
            return true;
        }
        return scalar(Kind::Other);
    }

    bool start_object(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (depth_ == 0) return false;  // the request must be an object
        return open();
    }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (depth_ == 1) target_ = field(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Kind { Null, Other };

    std::string* field(std::string_view k) {
        struct Entry {
            std::string_view name;
            std::string helperReq::*member;
        };
        static constexpr std::array<Entry, 11> fields = {{
            {"cmd", &helperReq::cmd},
            {"config", &helperReq::config},
            {"server_ip", &helperReq::serverIP},
            {"local_network", &helperReq::localNetwork},
            {"dns", &helperReq::dns},
            {"always_require", &helperReq::alwaysRequire},
            {"allow", &helperReq::allow},
            {"path", &helperReq::path},
            {"desktop", &helperReq::desktop},
            {"while_blocked", &helperReq::whileBlocked},
            {"pid", &helperReq::pid},
        }};
        // An exact match wins over one that differs only in case.
        for (const auto& f : fields)
            if (k == f.name) return &(out_.*f.member);
        for (const auto& f : fields)
            if (equalFold(k, f.name)) return &(out_.*f.member);
        return nullptr;
    }

    bool scalar(Kind kind) {
        if (depth_ == 0) return kind == Kind::Null;  // a bare null is an empty request
        if (depth_ == 1 && target_) {
            target_ = nullptr;
            return kind == Kind::Null;  // null leaves the field as it is
        }
        return true;
    }

    bool open() {
        if (depth_ == 1 && target_) return false;  // a known key with an object or array
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    helperReq& out_;
    int depth_ = 0;
    std::string* target_ = nullptr;  // field the value after the current top-level key goes to
};

}  // namespace

helperReq forCommand(Command c, std::string config, std::string serverIP) {
    helperReq r;
    r.cmd = std::string(wireName(c));
    r.config = std::move(config);
    r.serverIP = std::move(serverIP);
    return r;
}

std::string encodeRequest(const helperReq& r) {
    std::string out = "{\"cmd\":";
    appendJsonString(out, r.cmd, Escaping::Minimal);
    auto text = [&out](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        out.append(",\"").append(key).append("\":");
        appendJsonString(out, value, Escaping::Minimal);
    };
    text("config", r.config);
    text("server_ip", r.serverIP);
    text("local_network", r.localNetwork);
    text("dns", r.dns);
    text("always_require", r.alwaysRequire);
    text("allow", r.allow);
    text("path", r.path);
    text("desktop", r.desktop);
    text("while_blocked", r.whileBlocked);
    text("pid", r.pid);
    out += "}\n";
    return out;
}

std::optional<helperReq> decodeRequest(std::string_view line) {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole request.
    std::string fixed;
    if (!utf8::valid(line)) {
        fixed = utf8::sanitize(line);
        line = fixed;
    }
    helperReq req;
    RequestSax sax(req);
    if (!json::sax_parse(line, &sax, json::input_format_t::json, true, false)) return std::nullopt;
    return req;
}

}  // namespace tarvik::helperproto
