// The firewall from the command line, for the namespace test. Never run it outside a namespace
// of its own: "apply" blocks the machine's network.
//
//   tarvik_firewall_tool apply|print SERVER PORT [--no-lan] [--mark N] [--uid N] [--user N]
//   (the data path's uid is 61999 unless --uid says otherwise; the listeners serve root alone
//   unless --user names another uid)
//   tarvik_firewall_tool remove|present
//
// Exit status: 0 done (present: the table exists), 1 failed (present: it does not), 2 usage.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "helper/firewall.h"

namespace {

using tarvik::helper::FirewallPolicy;

constexpr uint32_t kDefaultCoreUid = 61999;

int usage() {
    std::fputs(
        "usage: tarvik_firewall_tool apply|print SERVER PORT [--no-lan] [--mark N] [--uid N] "
        "[--user N]\n"
        "       tarvik_firewall_tool remove|present\n",
        stderr);
    return 2;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string_view cmd = args[0];

    if (cmd == "remove" && args.size() == 1) {
        tarvik::helper::removeFirewall();
        return 0;
    }
    if (cmd == "present" && args.size() == 1) return tarvik::helper::firewallPresent() ? 0 : 1;
    if ((cmd != "apply" && cmd != "print") || args.size() < 3) return usage();

    FirewallPolicy p;
    p.coreUid = kDefaultCoreUid;
    p.serverIP = std::string(args[1]);
    if (!parseNumber(args[2], p.serverPort)) return usage();
    for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--no-lan") {
            p.allowLan = false;
        } else if (args[i] == "--mark" && i + 1 < args.size()) {
            if (!parseNumber(args[++i], p.coreMark)) return usage();
        } else if (args[i] == "--uid" && i + 1 < args.size()) {
            if (!parseNumber(args[++i], p.coreUid)) return usage();
        } else if (args[i] == "--user" && i + 1 < args.size()) {
            if (!parseNumber(args[++i], p.userUid)) return usage();
        } else {
            return usage();
        }
    }

    if (cmd == "print") {
        auto text = tarvik::helper::firewallRuleset(p);
        if (!text) {
            std::fprintf(stderr, "%s\n", text.error().text.c_str());
            return 1;
        }
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    if (auto err = tarvik::helper::applyFirewall(p)) {
        std::fprintf(stderr, "%s\n", err->text.c_str());
        return 1;
    }
    return 0;
}
