// Route lookup and the routes that keep the server outside the tunnel.
#include <cctype>
#include <string>
#include <vector>

#include "helper/netsetup_internal.h"
#include "helper/process.h"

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

std::vector<std::string> tunnelRouteCommand(std::string_view family, std::string_view verb,
                                            std::string_view prefix) {
    std::vector<std::string> argv{"ip"};
    if (!family.empty()) argv.emplace_back(family);
    for (std::string_view w :
         {std::string_view("route"), verb, prefix, std::string_view("dev"), core::kTunName})
        argv.emplace_back(w);
    return argv;
}

Result<RouteInfo> routeTo(std::string_view serverIP) {
    auto res = runProcess({"ip", "-4", "route", "get", std::string(serverIP)}, Output::Capture);
    std::string out = trimSpace(res.output);
    if (!res.ok()) return makeError(out);

    RouteInfo info;
    auto words = splitWords(out);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "via") info.gateway = words[i + 1];
        if (words[i] == "dev") info.device = words[i + 1];
    }
    if (info.device.empty()) return makeError("cannot parse route: " + out);
    return info;
}

std::vector<std::string> hostRouteCommand(std::string_view verb, std::string_view serverIP,
                                          std::string_view gateway, std::string_view device) {
    std::vector<std::string> argv{"ip", "route", std::string(verb), std::string(serverIP) + "/32"};
    if (!gateway.empty()) {
        argv.emplace_back("via");
        argv.emplace_back(gateway);
    }
    argv.emplace_back("dev");
    argv.emplace_back(device);
    return argv;
}

void addIPv6Routes() {
    for (auto half : kIPv6Halves)
        runProcess(tunnelRouteCommand("-6", "replace", half), Output::Discard);
}

void undoIPv6Routes() {
    for (auto half : kIPv6Halves)
        runProcess(tunnelRouteCommand("-6", "del", half), Output::Discard);
}

void undoRoutes(std::string_view serverIP, std::string_view gateway, std::string_view device) {
    for (auto half : kIPv4Halves) runProcess(tunnelRouteCommand("", "del", half), Output::Discard);
    // With neither gateway nor device no host route was ever set.
    if (serverIP.empty() || (gateway.empty() && device.empty())) return;
    runProcess(hostRouteCommand("del", serverIP, gateway, device), Output::Discard);
}

}  // namespace tarvik::helper
