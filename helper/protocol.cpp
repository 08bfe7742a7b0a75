#include "helper/protocol.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "helper/utf8.h"

namespace tarvik::helper {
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
    explicit RequestSax(request& out) : out_(out) {}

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
            std::string request::*member;
        };
        static constexpr std::array<Entry, 3> fields = {{
            {"cmd", &request::cmd},
            {"config", &request::config},
            {"server_ip", &request::serverIP},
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

    request& out_;
    int depth_ = 0;
    std::string* target_ = nullptr;  // field the value after the current top-level key goes to
};

void appendEscape(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
}

}  // namespace

std::optional<request> decodeRequest(std::string_view line) {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole request.
    std::string fixed;
    if (!utf8::valid(line)) {
        fixed = utf8::sanitize(line);
        line = fixed;
    }
    request req;
    RequestSax sax(req);
    if (!json::sax_parse(line, &sax, json::input_format_t::json, true, false)) return std::nullopt;
    return req;
}

void appendJSONString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t len;
            char32_t cp = utf8::decode(s, i, len);
            if (cp == utf8::kInvalid && len == 1) {
                appendEscape(out, 0xFFFD);
            } else if (cp == 0x2028 || cp == 0x2029) {
                // Valid JSON, but line separators break scripts that embed the text.
                appendEscape(out, cp);
            } else {
                out.append(s.substr(i, len));
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // Kept out of the text so that a reply can be embedded in HTML as it is.
            case '<':
            case '>':
            case '&':
                appendEscape(out, c);
                break;
            default:
                if (c < 0x20) {
                    appendEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string encodeResponse(const response& r) {
    std::string out = "{\"ok\":";
    out += r.ok ? "true" : "false";
    auto text = [&out](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        out += ",\"";
        out += key;
        out += "\":";
        appendJSONString(out, value);
    };
    text("error", r.error);
    out += ",\"running\":";
    out += r.running ? "true" : "false";
    if (r.blocked) out += ",\"blocked\":true";
    text("server_ip", r.serverIP);
    text("since", r.since);
    out += ",\"up\":" + std::to_string(r.up);
    out += ",\"down\":" + std::to_string(r.down);
    text("version", r.version);
    text("xray", r.xray);
    out += "}\n";
    return out;
}

}  // namespace tarvik::helper
