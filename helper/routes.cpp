// Route lookup and the routes that keep the server outside the tunnel.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "helper/netsetup_internal.h"
#include "helper/tools.h"

namespace tarvik::helper {
namespace {

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace

// Asks ip which way a packet to serverIP would go and picks gateway and device out of the printed
// words. The same trimmed output serves as the error text when the tool fails.
Result<RouteInfo> routeTo(std::string_view serverIP) {
    auto res = runProcess({"ip", "-4", "route", "get", std::string(serverIP)},
                          toolOptions(Output::Capture));
    std::string out = trimSpace(toolOutput(res));
    if (!toolSucceeded(res)) return makeError(out);

    RouteInfo info;
    auto words = splitWords(out);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "via") info.gateway = words[i + 1];
        if (words[i] == "dev") info.device = words[i + 1];
    }
    // A destination on a directly attached network prints no via, so an empty gateway is a valid
    // result; a missing device is not.
    if (info.device.empty()) return makeError("cannot parse route: " + out);
    return info;
}

namespace {

// "ip", with "-6" for IPv6.
std::vector<std::string> ipCommand(IpFamily family) {
    std::vector<std::string> argv{"ip"};
    if (family == IpFamily::V6) argv.emplace_back("-6");
    return argv;
}

}  // namespace

std::vector<std::vector<std::string>> policyRouteCommands(IpFamily family, RouteChange change,
                                                          uint32_t coreUid) {
    auto ip = [family](std::initializer_list<std::string_view> words) {
        std::vector<std::string> argv = ipCommand(family);
        for (auto w : words) argv.emplace_back(w);
        return argv;
    };
    const bool add = change == RouteChange::Add;
    const std::string_view verb = add ? "add" : "del";
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", kCoreMark);
    // replace also succeeds when the table already has a default route, where add would fail.
    std::string_view routeVerb = add ? "replace" : verb;
    auto route = ip({"route", routeVerb, "default", "dev", kTunName, "table", kTunnelTable});
    // Removed by preference alone: a helper that comes after a crash does not know the uid.
    std::string uids = std::to_string(coreUid) + "-" + std::to_string(coreUid);
    // A coreUid of 990 gives the one-user range 990-990, whose lookups go to the main table.
    auto core = add ? ip({"rule", verb, "pref", kRulePrefCore, "uidrange", uids, "table", "main"})
                    : ip({"rule", verb, "pref", kRulePrefCore});
    char splitMark[16];
    std::snprintf(splitMark, sizeof splitMark, "0x%x", kSplitMark);
    auto split =
        add ? ip({"rule", verb, "pref", kRulePrefSplit, "fwmark", splitMark, "table", "main"})
            : ip({"rule", verb, "pref", kRulePrefSplit});
    // Prefix length 0 is the default route: the main table is used here for its more specific
    // routes, such as the local network, while a match on its default is ignored and the lookup
    // goes on to later rules.
    auto suppress = ip(
        {"rule", verb, "pref", kRulePrefSuppress, "table", "main", "suppress_prefixlength", "0"});
    // not inverts the mark test: packets without kCoreMark go to the tunnel's table, and marked
    // ones pass this rule by.
    auto tunnel =
        ip({"rule", verb, "pref", kRulePrefTunnel, "not", "fwmark", mark, "table", kTunnelTable});
    // Set up: the table before the rule that points at it. Taken down: the other way round.
    if (add) return {route, core, split, suppress, tunnel};
    return {tunnel, suppress, split, core, route};
}

// Tests presence alone: some output for the table and for the four preferences counts as in place,
// whatever the entries say. The chain stops at the first query that fails or prints nothing.
bool tunnelRoutesInPlace(IpFamily family) {
    auto show = [family](std::vector<std::string> words) {
        std::vector<std::string> argv = ipCommand(family);
        argv.insert(argv.end(), words.begin(), words.end());
        auto res = runProcess(argv, toolOptions(Output::Capture));
        return toolSucceeded(res) && !trimSpace(res->output).empty();
    };
    return show({"route", "show", "table", std::string(kTunnelTable)}) &&
           show({"rule", "show", "pref", std::string(kRulePrefCore)}) &&
           show({"rule", "show", "pref", std::string(kRulePrefSplit)}) &&
           show({"rule", "show", "pref", std::string(kRulePrefSuppress)}) &&
           show({"rule", "show", "pref", std::string(kRulePrefTunnel)});
}

// The uid passed here has no effect, since the removal commands leave it out. Results are ignored
// so that an entry already gone does not keep the rest from being removed.
void undoRoutes() {
    for (IpFamily family : {IpFamily::V6, IpFamily::V4})
        for (const auto& argv : policyRouteCommands(family, RouteChange::Remove, 0))
            runProcess(argv, toolOptions(Output::Discard));
}

}  // namespace tarvik::helper
