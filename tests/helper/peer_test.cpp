/*
 * Checks two decisions about who may talk to the helper: parseUid turns a text into a uid or
 * nothing, and peerVerdict turns a policy and a peer's uid into allow, ask polkit or refuse. Both
 * are tried on plain values, with no socket or second process.
 */
#include "helper/peer.h"

#include <gtest/gtest.h>

namespace tarvik::helper {
namespace {

TEST(Peer, PkexecUid) {
    struct Case {
        const char* text;
        std::optional<uid_t> uid;
    };
    // 4294967294 is the largest uid taken. 4294967295 is uid_t's -1, which system calls read as
    // "no uid", and 4294967296 cut to 32 bits would become 0, which is root.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"1000", 1000},
        {"0", 0},
        {"4294967294", 4294967294u},
        {"4294967295", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(parseUid(c.text), c.uid);
    }
}

TEST(Peer, WhoMayConnect) {
    const PeerPolicy service{.once = false, .pkexecUid = std::nullopt};
    const PeerPolicy pkexec{.once = true, .pkexecUid = 1000};
    const PeerPolicy pkexecUnknown{.once = true, .pkexecUid = std::nullopt};
    using V = PeerVerdict;

    // As a service, root needs nobody's word; everyone else is polkit's to decide.
    EXPECT_EQ(peerVerdict(service, 0), V::Allow);
    EXPECT_EQ(peerVerdict(service, 1000), V::AskPolkit);
    EXPECT_EQ(peerVerdict(service, 65534), V::AskPolkit);

    // pkexec already asked: only its user and root, and polkit is never consulted.
    EXPECT_EQ(peerVerdict(pkexec, 0), V::Allow);
    EXPECT_EQ(peerVerdict(pkexec, 1000), V::Allow);
    EXPECT_EQ(peerVerdict(pkexec, 1001), V::Refuse);
    EXPECT_EQ(peerVerdict(pkexec, 65534), V::Refuse);

    // With the pkexec user unknown, nobody but root can match.
    EXPECT_EQ(peerVerdict(pkexecUnknown, 0), V::Allow);
    EXPECT_EQ(peerVerdict(pkexecUnknown, 1000), V::Refuse);
}

}  // namespace
}  // namespace tarvik::helper
