/*
 * Turns JSON answer bodies into typed records, or into an error that says what was wrong and
 * where. The decoders all run through decodeWith, which parses the body, passes a Reader and a
 * zeroed record to a fill function, and returns the record only if the Reader holds no error.
 * Because the Reader keeps the first problem and skips later reads, a fill function can read one
 * member after another without checking in between.
 */
#include "api/records.h"

#include <nlohmann/json.hpp>

namespace tarvik::api {
namespace {

using nlohmann::json;

tarvik::Error decodeError(std::string_view what) {
    return makeError("decoding the answer: " + std::string(what));
}

// Parses a whole body without throwing. A JSON null decodes to the zero record, as for any
// decoder that fills a record in place; anything but an object or null is refused.
Result<json> parseObject(std::string_view body) {
    // With exceptions off, bad input comes back as a discarded value, so that is tested first.
    json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) {
        return decodeError(body.empty() ? "empty body" : "invalid JSON");
    }
    if (!j.is_object() && !j.is_null()) return decodeError("expected a JSON object");
    return j;
}

// Reads members of one object; the first problem is kept and later reads are skipped.
struct Reader {
    // A reference: the parsed JSON must outlive the Reader. path goes in front of the key in
    // errors, so "devices[2]." and "id" give "devices[2].id: expected an integer".
    const json& obj;
    std::string path;
    Status err;

    // Null means there is nothing to read: the member is absent or null, the whole body was null,
    // or an earlier read failed. The caller's output then keeps its value.
    const json* member(const char* key) {
        if (err || !obj.is_object()) return nullptr;
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void fail(const char* key, const char* why) {
        if (!err) err = Failure(decodeError(path + key + ": " + why));
    }
    void text(const char* key, std::string& out) {
        if (const json* v = member(key)) {
            if (!v->is_string()) return fail(key, "expected a string");
            out = v->get<std::string>();
        }
    }
    // Keeps absent and empty apart: a missing or null member leaves out without a value, while ""
    // gives it an empty text.
    void optText(const char* key, std::optional<std::string>& out) {
        if (const json* v = member(key)) {
            if (!v->is_string()) return fail(key, "expected a string");
            out = v->get<std::string>();
        }
    }
    void integer(const char* key, int64_t& out) {
        if (const json* v = member(key)) {
            // The parser stores non-negative integers as unsigned, so 9223372036854775808 would
            // turn negative in int64_t without this check. Fractions, 5.0 included, and integers
            // too large for 64 bits are stored as floating point and fail the next check.
            if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
                return fail(key, "number out of range");
            }
            if (!v->is_number_integer()) return fail(key, "expected an integer");
            out = v->get<int64_t>();
        }
    }
    void boolean(const char* key, bool& out) {
        if (const json* v = member(key)) {
            if (!v->is_boolean()) return fail(key, "expected a boolean");
            out = v->get<bool>();
        }
    }
    // Null stands for both an absent array and one of the wrong type, but only the second sets
    // err. Callers can therefore just return on null.
    const json* array(const char* key) {
        const json* v = member(key);
        if (v && !v->is_array()) {
            fail(key, "expected an array");
            return nullptr;
        }
        return v;
    }
};

template <class T, class Fill>
Result<T> decodeWith(std::string_view body, Fill fill) {
    auto j = parseObject(body);
    if (!j) return j.error();
    T out{};
    Reader r{*j, "", std::nullopt};
    fill(r, out);
    if (r.err) return *r.err;
    return out;
}

}  // namespace

Result<RegisterResponse> decodeRegister(std::string_view body) {
    return decodeWith<RegisterResponse>(body, [](Reader& r, RegisterResponse& o) {
        r.text("account_number", o.AccountNumber);
        r.text("device_token", o.DeviceToken);
        r.integer("device_id", o.DeviceID);
    });
}

Result<MeResponse> decodeMe(std::string_view body) {
    return decodeWith<MeResponse>(body, [](Reader& r, MeResponse& o) {
        r.text("account_number", o.AccountNumber);
        const json* devices = r.array("devices");
        if (!devices) return;
        for (size_t i = 0; i < devices->size() && !r.err; ++i) {
            const json& d = (*devices)[i];
            DeviceInfo info;
            // A null element still adds a device, with zero values, in line with how a null body
            // is treated.
            if (!d.is_null()) {
                if (!d.is_object()) return r.fail("devices", "expected an array of objects");
                Reader dr{d, "devices[" + std::to_string(i) + "].", std::nullopt};
                dr.integer("id", info.ID);
                dr.text("platform", info.Platform);
                dr.optText("name", info.Name);
                dr.optText("last_seen", info.LastSeen);
                dr.boolean("this", info.This);
                if (dr.err) {
                    // dr keeps its own error, so it has to be handed up; otherwise decodeWith
                    // would return the shortened list as a success.
                    r.err = dr.err;
                    return;
                }
            }
            o.Devices.push_back(std::move(info));
        }
    });
}

Result<ServersResponse> decodeServers(std::string_view body) {
    return decodeWith<ServersResponse>(body, [](Reader& r, ServersResponse& o) {
        const json* servers = r.array("servers");
        if (!servers) return;
        o.Servers.reserve(servers->size());
        for (size_t i = 0; i < servers->size(); ++i) {
            // One bad entry fails the whole list. The index is put in front of the parser's own
            // text, as in "servers[3]: ...".
            auto s = config::serverFromJson((*servers)[i]);
            if (!s) {
                r.err =
                    Failure(decodeError("servers[" + std::to_string(i) + "]: " + s.error().text));
                return;
            }
            o.Servers.push_back(std::move(*s));
        }
    });
}

Result<Credentials> decodeCredentials(std::string_view body) {
    return decodeWith<Credentials>(
        body, [](Reader& r, Credentials& o) { r.text("xray_uuid", o.XrayUUID); });
}

// An absent or null "ok" reads as false, not as an error.
Result<SessionResponse> decodeSession(std::string_view body) {
    return decodeWith<SessionResponse>(
        body, [](Reader& r, SessionResponse& o) { r.boolean("ok", o.OK); });
}

Result<Release> decodeRelease(std::string_view body) {
    return decodeWith<Release>(body, [](Reader& r, Release& o) {
        r.text("version", o.Version);
        r.text("date", o.Date);
        r.text("url", o.URL);
        r.text("deb", o.Deb);
        r.text("appimage", o.AppImage);
    });
}

// An absent or null member gives empty text, not an error. request() relies on this to fall back
// to the HTTP status, and PublicIP tests for it.
Result<std::string> decodeTextMember(std::string_view body, const char* key) {
    return decodeWith<std::string>(body, [key](Reader& r, std::string& o) { r.text(key, o); });
}

}  // namespace tarvik::api
