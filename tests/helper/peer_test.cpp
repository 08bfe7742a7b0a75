#include "helper/peer.h"

#include <gtest/gtest.h>

namespace tarvik::helper {
namespace {

TEST(Peer, PkexecUid) {
    struct Case {
        const char* text;
        std::optional<uid_t> uid;
    };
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

    EXPECT_TRUE(peerAllowed(service, 0));
    EXPECT_TRUE(peerAllowed(service, 1000));
    EXPECT_TRUE(peerAllowed(service, 65534));

    EXPECT_TRUE(peerAllowed(pkexec, 0));
    EXPECT_TRUE(peerAllowed(pkexec, 1000));
    EXPECT_FALSE(peerAllowed(pkexec, 1001));
    EXPECT_FALSE(peerAllowed(pkexec, 65534));

    EXPECT_TRUE(peerAllowed(pkexecUnknown, 0));
    EXPECT_FALSE(peerAllowed(pkexecUnknown, 1000));
}

}  // namespace
}  // namespace tarvik::helper
