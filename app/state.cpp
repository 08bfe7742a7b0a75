/*
 * Turns program state into JSON text and reads the persisted part back. makeServerView pairs a
 * server with its rendered members, serverViews adds pings and favourites and sorts, and toJson
 * writes the whole state, reusing those rendered members. encodeStore and decodeStore handle a
 * smaller part and must agree on key names. Decoding is lenient: a missing or mistyped value
 * leaves the default, and DNS and service addresses are checked again before they are kept.
 */
#include "app/state.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/json_writer.h"
#include "config/resolvers.h"

namespace tarvik::app {

// Returns a new list and leaves the input as it was. The server and its rendered text are shared
// by pointer, while ping and favourite are worked out afresh, so old values of those two in the
// input do not carry over.
std::vector<ServerView> serverViews(const std::vector<ServerView>& servers, const Texts& favorites,
                                    const Pings& pings) {
    // The views point into the strings of favorites, so the set must not outlive this call.
    std::unordered_set<std::string_view> fav;
    if (favorites) fav.insert(favorites->begin(), favorites->end());
    std::vector<ServerView> views;
    views.reserve(servers.size());
    for (const auto& s : servers) {
        ServerView v{s.server, std::nullopt, false, s.serverJson};
        const std::string& code = s.server->Code;
        v.Favorite = fav.count(code) > 0;
        if (auto it = pings.find(code); it != pings.end()) v.Ping = it->second;
        views.push_back(std::move(v));
    }
    // Measured servers come first, fastest leading, and the country name settles ties and orders
    // the unmeasured ones. Pings of 40, none and 25 come out as 25, 40, none. The sort is stable,
    // so servers equal in both keep their input order.
    std::stable_sort(views.begin(), views.end(), [](const ServerView& a, const ServerView& b) {
        if (a.Ping.has_value() != b.Ping.has_value()) return a.Ping.has_value();
        if (a.Ping && *a.Ping != *b.Ping) return *a.Ping < *b.Ping;
        return a.server->CountryName < b.server->CountryName;
    });
    return views;
}

namespace {

// Writes members without the enclosing braces, so that writeServerView can add ping and favorite
// to the same object.
void writeServerMembers(JsonWriter& w, const config::Server& s) {
    const config::Reality& r = s.reality;
    w.key("code").text(s.Code);
    w.key("country").text(s.Country);
    w.key("country_name").text(s.CountryName);
    w.key("city").text(s.City);
    w.key("ip").text(s.IP);
    w.key("tags").texts(s.Tags);
    w.key("load").integer(s.Load);
    w.key("reality").beginObject();
    w.key("port").integer(r.Port);
    w.key("public_key").text(r.PublicKey);
    w.key("short_id").text(r.ShortID);
    w.key("sni").text(r.SNI);
    w.key("flow").text(r.Flow);
    w.key("fingerprint").text(r.Fingerprint);
    w.endObject();
}

}  // namespace

// The members are rendered once here and reused by each later snapshot. They must be written
// before the return statement, which moves the server away. The server is held as const, since a
// change to it would leave the rendered text out of date.
ServerView makeServerView(config::Server s) {
    std::string members;
    JsonWriter w(members);
    writeServerMembers(w, s);
    return ServerView{std::make_shared<const config::Server>(std::move(s)), std::nullopt, false,
                      std::make_shared<const std::string>(std::move(members))};
}

void writeServerView(JsonWriter& w, const ServerView& v) {
    w.beginObject();
    if (v.serverJson) {
        // Goes in verbatim, so the text has to be what writeServerMembers produces; a view without
        // it is rendered on the spot.
        w.raw(*v.serverJson);
    } else {
        writeServerMembers(w, *v.server);
    }
    w.key("ping").optInteger(v.Ping);
    w.key("favorite").boolean(v.Favorite);
    w.endObject();
}

std::string toJson(const State& s) {
    std::string out;
    // A size estimate that only saves reallocations: 100 servers reserve 1024 + 32000 = 33024
    // bytes, and longer output still fits by growing.
    out.reserve(1024 + s.Servers.size() * 320);
    JsonWriter w(out);
    w.beginObject();
    w.key("version").text(s.Version);
    w.key("xrayVersion").text(s.XrayVersion);
    w.key("account").beginObject();
    w.key("activated").boolean(s.account.Activated);
    w.key("deviceToken").text(s.account.DeviceToken);
    w.key("accountNumber").text(s.account.AccountNumber);
    w.endObject();
    w.key("settings").beginObject();
    w.key("autoConnect").boolean(s.settings.AutoConnect);
    w.key("launchAtLogin").boolean(s.settings.LaunchAtLogin);
    w.key("notifications").boolean(s.settings.Notifications);
    w.key("keepInTray").boolean(s.settings.KeepInTray);
    w.key("shareLocalNetwork").boolean(s.settings.ShareLocalNetwork);
    w.key("customDns").texts(s.settings.CustomDNS);
    w.endObject();
    w.key("servers").beginArray();
    for (const auto& v : s.Servers) writeServerView(w, v);
    w.endArray();
    w.key("selected").text(s.Selected);
    w.key("favorites").optTexts(s.Favorites);
    w.key("recent").optTexts(s.Recent);
    w.key("devices");
    // No device list is written as null, which a reader can tell apart from a list that is there
    // but empty.
    if (!s.Devices) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& d : *s.Devices) {
            w.beginObject();
            w.key("id").integer(d.ID);
            w.key("platform").text(d.Platform);
            w.key("name").optText(d.Name);
            w.key("lastSeen").optText(d.LastSeen);
            w.key("this").boolean(d.This);
            w.endObject();
        }
        w.endArray();
    }
    w.key("connection").text(conn::phaseName(s.Connection));
    w.key("stage").text(conn::stageName(s.Stage));
    w.key("reason").text(s.Reason);
    w.key("attempt").integer(s.Attempt);
    w.key("exitIp").text(s.ExitIP);
    w.key("homeIp").text(s.HomeIP);
    w.key("sessionStart").integer(s.SessionStart);
    w.key("sessionDown").integer(s.SessionDown);
    w.key("sessionUp").integer(s.SessionUp);
    w.key("downMbps").number(s.DownMbps);
    w.key("upMbps").number(s.UpMbps);
    w.key("history").beginArray();
    for (double h : s.History) w.number(h);
    w.endArray();
    w.key("vlipId").integer(s.VlipID);
    w.key("toast").text(s.Toast);
    w.key("toastId").integer(s.ToastID);
    w.key("refreshingPings").boolean(s.RefreshingPings);
    w.key("helperOk").boolean(s.HelperOK);
    w.key("helperError").text(s.HelperError);
    w.key("updateVersion").text(s.UpdateVersion);
    w.key("updateUrl").text(s.UpdateURL);
    w.key("isAppImage").boolean(s.IsAppImage);
    w.key("alwaysRequireVpn").boolean(s.AlwaysRequireVPN);
    w.key("splitApps").beginArray();
    for (const auto& a : s.SplitApps) {
        w.beginObject();
        w.key("path").text(a.path);
        w.key("desktop").text(a.desktop);
        w.endObject();
    }
    w.endArray();
    w.key("splitWhileBlocked").boolean(s.SplitWhileBlocked);
    w.key("splitUnavailable").text(s.SplitUnavailable);
    w.endObject();
    return out;
}

namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// An absent list becomes null and an empty one []. readTexts skips null, so the difference
// survives saving and loading.
ojson textsJson(const Texts& t) {
    return t ? ojson(*t) : ojson(nullptr);
}

// A missing key or a value of another type leaves out untouched, so the caller's default stands.
// The two readers below keep the same rule.
void readText(const json& o, const char* key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const json& o, const char* key, bool& out) {
    if (auto it = o.find(key); it != o.end() && it->is_boolean()) out = it->get<bool>();
}

// The list is taken whole or not at all: ["a", null] gives "a" and an empty string, while ["a", 1]
// leaves out as it was. Collecting into v first is what keeps a half-read list from showing.
void readTexts(const json& o, const char* key, Texts& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return;
    std::vector<std::string> v;
    for (const auto& e : *it) {
        if (e.is_string())
            v.push_back(e.get<std::string>());
        else if (e.is_null())
            v.emplace_back();
        else
            return;
    }
    out = std::move(v);
}

}  // namespace

// Gives either the parser's error or the addresses in the form the parser returned them, not as
// they were typed.
Result<std::vector<std::string>> checkedResolvers(const std::vector<std::string>& addresses) {
    auto resolvers = config::parseResolvers(addresses);
    if (!resolvers) return resolvers.error();
    std::vector<std::string> out;
    for (auto& r : *resolvers) out.push_back(std::move(r.address));
    return out;
}

// The ordered JSON type keeps the keys in the order they are set here. A key renamed here must be
// renamed in decodeStore too, or the saved value silently falls back to its default.
std::string encodeStore(const persisted& p) {
    ojson j;
    j["account"] = ojson{{"activated", p.account.Activated},
                         {"deviceToken", p.account.DeviceToken},
                         {"accountNumber", p.account.AccountNumber}};
    j["settings"] = ojson{{"autoConnect", p.settings.AutoConnect},
                          {"launchAtLogin", p.settings.LaunchAtLogin},
                          {"notifications", p.settings.Notifications},
                          {"keepInTray", p.settings.KeepInTray},
                          {"shareLocalNetwork", p.settings.ShareLocalNetwork},
                          {"customDns", p.settings.CustomDNS}};
    j["selected"] = p.Selected;
    j["favorites"] = textsJson(p.Favorites);
    j["recent"] = textsJson(p.Recent);
    j["xrayUuid"] = p.XrayUUID;
    j["homeIp"] = p.HomeIP;
    // Left out when empty; decodeStore reads a missing key as an empty list, so nothing is lost.
    if (!p.ServiceAddresses.empty()) j["serviceAddresses"] = p.ServiceAddresses;
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw and the store would not be encoded.
    return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

persisted decodeStore(std::string_view text) {
    persisted p;
    // The last argument turns exceptions off: broken text yields a discarded value, and the caller
    // gets a default store.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return p;
    // Each section is read by itself, so a damaged account still lets the settings and lists
    // through.
    if (auto a = j.find("account"); a != j.end() && a->is_object()) {
        readBool(*a, "activated", p.account.Activated);
        readText(*a, "deviceToken", p.account.DeviceToken);
        readText(*a, "accountNumber", p.account.AccountNumber);
    }
    if (auto s = j.find("settings"); s != j.end() && s->is_object()) {
        readBool(*s, "autoConnect", p.settings.AutoConnect);
        readBool(*s, "launchAtLogin", p.settings.LaunchAtLogin);
        readBool(*s, "notifications", p.settings.Notifications);
        readBool(*s, "keepInTray", p.settings.KeepInTray);
        readBool(*s, "shareLocalNetwork", p.settings.ShareLocalNetwork);
        // Servers the helper would refuse are dropped, not carried to every connect.
        Texts dns;
        readTexts(*s, "customDns", dns);
        // A missing or malformed list is checked as an empty one. If the check fails, CustomDNS
        // keeps its default.
        if (auto checked = checkedResolvers(dns.value_or(std::vector<std::string>{})))
            p.settings.CustomDNS = std::move(*checked);
    }
    readText(j, "selected", p.Selected);
    readTexts(j, "favorites", p.Favorites);
    readTexts(j, "recent", p.Recent);
    readText(j, "xrayUuid", p.XrayUUID);
    readText(j, "homeIp", p.HomeIP);
    Texts addresses;
    readTexts(j, "serviceAddresses", addresses);
    // Only addresses a host may have; they end up in the firewall's allowances.
    for (const auto& a : addresses.value_or(std::vector<std::string>{})) {
        // The limit counts accepted addresses, so entries that fail the check do not use up
        // places.
        if (p.ServiceAddresses.size() >= config::kMaxResolvers * 4) break;
        if (auto checked = config::parseHostAddress(a, "service"))
            p.ServiceAddresses.push_back(checked->address);
    }
    return p;
}

}  // namespace tarvik::app
