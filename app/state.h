// The state the page renders, the record kept in the store file, and the pure operations on them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/conn_phase.h"
#include "common/error.h"
#include "config/location.h"
#include "helperproto/reply.h"

namespace tarvik::app {

inline constexpr size_t kHistoryLength = 60;

// A list that may never have been given a value: sent as JSON null until then.
using Texts = std::optional<std::vector<std::string>>;

struct Account {
    bool Activated = false;     // "activated"
    std::string DeviceToken;    // "deviceToken"
    std::string AccountNumber;  // "accountNumber"
};

struct Settings {
    bool AutoConnect = false;    // "autoConnect"
    bool LaunchAtLogin = false;  // "launchAtLogin"
    bool Notifications = true;   // "notifications": desktop notifications on changes
    bool KeepInTray = true;      // "keepInTray": closing the window hides it while a tray shows
    // "shareLocalNetwork": printers, shares and casting stay reachable while connected.
    bool ShareLocalNetwork = true;
    // "customDns": the user's own DNS servers (canonical IP literals, at most three); empty: the
    // default public resolvers.
    std::vector<std::string> CustomDNS{};
};

// One location as the page sees it. The location record itself is never changed once fetched,
// so views and snapshots share it (and its JSON members, written once) instead of copying it.
struct ServerView {
    std::shared_ptr<const config::Server> server;
    std::optional<int64_t> Ping;  // "ping"
    bool Favorite = false;        // "favorite"
    // The members of `server` as JSON ("\"code\":...,\"reality\":{...}"), or none.
    std::shared_ptr<const std::string> serverJson;
};

// A view of a freshly fetched location, with its JSON members written once.
ServerView makeServerView(config::Server s);

struct Device {
    int64_t ID = 0;                       // "id"
    std::string Platform;                 // "platform"
    std::optional<std::string> Name;      // "name"
    std::optional<std::string> LastSeen;  // "lastSeen"
    bool This = false;                    // "this"
};

struct State {
    std::string Version;
    std::string XrayVersion;
    Account account;
    Settings settings;
    std::vector<ServerView> Servers;
    std::string Selected;
    Texts Favorites;
    Texts Recent;
    std::optional<std::vector<Device>> Devices;
    conn::Phase Connection = conn::Phase::Disconnected;
    std::optional<conn::Stage> Stage;  // while connecting or reconnecting
    std::string Reason;                // reconnecting, blocked, error: why
    int64_t Attempt = 0;               // reconnecting: repairs that failed so far
    std::string ExitIP;
    std::string HomeIP;
    int64_t SessionStart = 0;
    int64_t SessionDown = 0;
    int64_t SessionUp = 0;
    double DownMbps = 0;
    double UpMbps = 0;
    std::vector<double> History = std::vector<double>(kHistoryLength, 0.0);
    int64_t VlipID = 0;
    std::string Toast;
    int64_t ToastID = 0;
    bool RefreshingPings = false;
    bool HelperOK = false;
    std::string HelperError;
    std::string UpdateVersion;
    std::string UpdateURL;
    bool IsAppImage = false;
    // Always require VPN, as tarvikd last said: it keeps the machine blocked while disconnected.
    bool AlwaysRequireVPN = false;  // "alwaysRequireVpn"
    // Split tunnelling, as tarvikd last said: the user's programs that bypass the tunnel
    // ("splitApps": [{"path","desktop"}]), whether they may use the network while the machine is
    // blocked ("splitWhileBlocked"), and why this machine cannot split at all ("splitUnavailable",
    // empty when it can).
    std::vector<helperproto::SplitApp> SplitApps;
    bool SplitWhileBlocked = false;
    std::string SplitUnavailable;
    // The service's addresses, looked up while names could be, for when they cannot.
    std::vector<std::string> ServiceAddresses;  // not in the page's JSON
    // Order of snapshots, counted under the controller's lock: observers on other threads use it
    // to drop one that arrives after a newer one. Not part of the page's JSON.
    int64_t Seq = 0;
};

// What the store file holds, in this member order.
struct persisted {
    Account account;
    Settings settings;
    std::string Selected;
    Texts Favorites;
    Texts Recent;
    std::string XrayUUID;
    std::string HomeIP;
    std::vector<std::string> ServiceAddresses{};  // "serviceAddresses"
};

using Pings = std::unordered_map<std::string, int64_t>;

// The location list for a snapshot: favourite marks and latencies attached, then a stable sort:
// locations with a latency first, smaller latency first, then by country name (byte order).
std::vector<ServerView> serverViews(const std::vector<ServerView>& servers, const Texts& favorites,
                                    const Pings& pings);

// The snapshot as the page receives it (compact JSON, members in the order of State).
std::string toJson(const State& s);

// The user's DNS servers as the helper will read them: canonical, at most three, none twice; or
// an error ("dns: ...") naming the first one no resolver can have.
Result<std::vector<std::string>> checkedResolvers(const std::vector<std::string>& addresses);
class JsonWriter;
void writeServerView(JsonWriter& w, const ServerView& v);

// The store file's text: two-space indentation, no newline after the closing brace.
std::string encodeStore(const persisted& p);
// Lenient: unknown members are ignored, absent or mistyped members keep their zero values,
// and text that is not a JSON object gives the empty record.
persisted decodeStore(std::string_view text);

}  // namespace tarvik::app
