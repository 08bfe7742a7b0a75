#include "config/location.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace tarvik::config {
namespace {

using nlohmann::json;

// Reads one optional member into `out`; null and absent leave it alone.
struct Decoder {
    const json& obj;
    std::string path;  // prefix for error texts, "" or "reality."
    Status err;

    void text(const char* key, std::string& out) {
        auto it = find(key);
        if (it == obj.end()) return;
        if (!it->is_string()) return fail(key, "expected a string");
        out = it->get<std::string>();
    }
    void integer(const char* key, int64_t& out) {
        auto it = find(key);
        if (it == obj.end()) return;
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
            return fail(key, "number out of range");
        }
        if (!it->is_number_integer()) return fail(key, "expected an integer");
        out = it->get<int64_t>();
    }
    void texts(const char* key, std::vector<std::string>& out) {
        auto it = find(key);
        if (it == obj.end()) return;
        if (!it->is_array()) return fail(key, "expected an array");
        std::vector<std::string> v;
        for (const auto& e : *it) {
            if (e.is_null()) {
                v.emplace_back();
            } else if (!e.is_string()) {
                return fail(key, "expected an array of strings");
            } else {
                v.push_back(e.get<std::string>());
            }
        }
        out = std::move(v);
    }
    json::const_iterator find(const char* key) {
        if (err) return obj.end();
        auto it = obj.find(key);
        if (it != obj.end() && it->is_null()) return obj.end();
        return it;
    }
    void fail(const char* key, const char* why) {
        if (!err) err = makeError(path + key + ": " + why);
    }
};

Result<Reality> decodeReality(const json& j, const std::string& path) {
    Reality r;
    if (j.is_null()) return r;
    if (!j.is_object()) {
        return makeError((path.empty() ? "" : path.substr(0, path.size() - 1) + ": ") +
                         "expected an object");
    }
    Decoder d{j, path, std::nullopt};
    d.integer("port", r.Port);
    d.text("public_key", r.PublicKey);
    d.text("short_id", r.ShortID);
    d.text("sni", r.SNI);
    d.text("flow", r.Flow);
    d.text("fingerprint", r.Fingerprint);
    if (d.err) return *d.err;
    return r;
}

}  // namespace

Result<Reality> realityFromJson(const json& j) {
    return decodeReality(j, "");
}

Result<Server> serverFromJson(const json& j) {
    Server s;
    if (j.is_null()) return s;
    if (!j.is_object()) return makeError("expected an object");
    Decoder d{j, "", std::nullopt};
    d.text("code", s.Code);
    d.text("country", s.Country);
    d.text("country_name", s.CountryName);
    d.text("city", s.City);
    d.text("ip", s.IP);
    d.texts("tags", s.Tags);
    d.integer("load", s.Load);
    if (d.err) return *d.err;
    if (auto it = j.find("reality"); it != j.end()) {
        auto r = decodeReality(*it, "reality.");
        if (!r) return r.error();
        s.reality = std::move(*r);
    }
    return s;
}

json toJson(const Reality& r) {
    return json{{"port", r.Port},        {"public_key", r.PublicKey},
                {"short_id", r.ShortID}, {"sni", r.SNI},
                {"flow", r.Flow},        {"fingerprint", r.Fingerprint}};
}

json toJson(const Server& s) {
    return json{{"code", s.Code},
                {"country", s.Country},
                {"country_name", s.CountryName},
                {"city", s.City},
                {"ip", s.IP},
                {"tags", s.Tags},
                {"load", s.Load},
                {"reality", toJson(s.reality)}};
}

}  // namespace tarvik::config
