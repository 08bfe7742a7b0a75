// The firewall tarvikd really uses: nftables, plus the one setting that lets the replies of the
// core's marked connections pass reverse-path filtering.
#include <dirent.h>

#include <memory>
#include <string>

#include "common/log.h"
#include "helper/fileio.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

constexpr std::string_view kIPv4Conf = "/proc/sys/net/ipv4/conf";

// A sysctl's value without its line feed; empty when it cannot be read.
std::string sysctlValue(const std::string& path) {
    auto text = readWholeFile(path, 64);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Whether strict reverse-path filtering (1) is on anywhere: for "all", or for one interface (the
// stricter of the two counts). Loose (2) and off (0) let the replies in without the mark.
bool strictFilteringSomewhere(const std::string& confDir) {
    std::unique_ptr<DIR, DirClose> dir(::opendir(confDir.c_str()));
    if (!dir) return true;  // unknown: assume the worst
    while (const dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (sysctlValue(confDir + "/" + name + "/rp_filter") == "1") return true;
    }
    return false;
}

Status writeSysctl(const std::string& path, std::string_view value) {
    // No O_CREAT: a sysctl that is not there is an error, not a file to make.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd) return sysError("open " + path, errno);
    if (auto err = writeAll(fd.get(), value)) return wrap(path, *err);
    if (fd.close() != 0) return sysError("close " + path, errno);
    return std::nullopt;
}

}  // namespace

Status acceptMarkedReplies(const std::string& confDir) {
    const std::string path = confDir + "/all/src_valid_mark";
    auto written = writeSysctl(path, "1\n");
    if (!written) return std::nullopt;
    // Read-only /proc/sys (a sandbox, a container) may still hold the value we want, or not need
    // it.
    if (sysctlValue(path) == "1") return std::nullopt;
    if (!strictFilteringSomewhere(confDir)) {
        log::line("firewall: cannot set src_valid_mark (" + written->text +
                  "); not needed, reverse-path filtering is loose or off");
        return std::nullopt;
    }
    return makeError(
        "firewall: cannot set src_valid_mark, so strict reverse-path filtering would "
        "drop the server's replies: " +
        written->text);
}

FirewallOps systemFirewall() {
    return FirewallOps{
        .apply = [](const FirewallPolicy& p) -> Status {
            // With strict reverse-path filtering a reply from the server would be checked
            // against the tunnel table (it carries no mark of its own) and dropped; with
            // src_valid_mark the check uses the mark the firewall restores from the
            // connection. Left set afterwards: it changes nothing for packets without a mark.
            if (auto err = acceptMarkedReplies(std::string(kIPv4Conf))) return err;
            return applyFirewall(p);
        },
        .remove = [] { removeFirewall(); },
        .present = [] { return firewallPresent(); },
    };
}
FirewallOps noFirewall() {
    return FirewallOps{
        .apply = [](const FirewallPolicy&) -> Status {
            return makeError("firewall: none configured");
        },
        .remove = [] {},
        .present = [] { return false; },
    };
}

}  // namespace tarvik::helper
