// The firewall tarvikd really uses: nftables, plus the one setting that lets the replies of the
// core's marked connections pass reverse-path filtering.
#include <string>

#include "helper/fileio.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

// With strict reverse-path filtering a reply from the server would be checked against the
// tunnel table (it carries no mark of its own) and dropped; with src_valid_mark the check uses
// the mark the firewall restores from the connection. Left set afterwards: it changes nothing
// for packets without a mark.
void acceptMarkedReplies() {
    overwriteFile("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1\n", 0644);
}

}  // namespace

FirewallOps systemFirewall() {
    return FirewallOps{
        .apply =
            [](const FirewallPolicy& p) {
                acceptMarkedReplies();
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
