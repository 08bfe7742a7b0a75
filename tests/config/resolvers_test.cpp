/*
 * Feeds comma-separated resolver lists to parseResolvers and checks either the addresses it
 * yields, written back through joinResolvers, or the exact text of its error. Both tests are
 * tables, so a new rule usually needs one more row.
 */
#include "config/resolvers.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::config {
namespace {

TEST(Resolvers, ListsReadAsTheirCanonicalAddresses) {
    struct Case {
        const char* list;
        const char* joined;
    };
    const Case cases[] = {
        {"", ""},
        {"  ", ""},
        {"9.9.9.9", "9.9.9.9"},
        {" 9.9.9.9 , 149.112.112.112 ", "9.9.9.9,149.112.112.112"},
        // IPv6 is written the one way every later reader writes it.
        {"2620:FE:0:0:0:0:0:FE", "2620:fe::fe"},
        {"10.66.1.1,2001:db8::53,192.168.1.1", "10.66.1.1,2001:db8::53,192.168.1.1"},
    };
    for (const auto& c : cases) {
        auto r = parseResolvers(c.list);
        ASSERT_TRUE(r) << c.list << ": " << r.error().text;
        EXPECT_EQ(joinResolvers(*r), c.joined) << c.list;
    }
    auto mixed = parseResolvers("9.9.9.9,2620:fe::fe");
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[0].family, Family::V4);
    EXPECT_EQ((*mixed)[1].family, Family::V6);
}

TEST(Resolvers, AddressesNoResolverCanHaveAreRefusedByName) {
    struct Case {
        const char* list;
        const char* error;
    };
    const Case cases[] = {
        {"0.0.0.0", "dns: not allowed: 0.0.0.0 (unspecified)"},
        {"127.0.0.53", "dns: not allowed: 127.0.0.53 (loopback)"},
        {"169.254.1.1", "dns: not allowed: 169.254.1.1 (link-local)"},
        {"224.0.0.251", "dns: not allowed: 224.0.0.251 (multicast)"},
        {"255.255.255.255", "dns: not allowed: 255.255.255.255 (broadcast)"},
        {"10.66.0.1", "dns: not allowed: 10.66.0.1 (the tunnel's own subnet)"},
        {"::", "dns: not allowed: :: (unspecified)"},
        {"::1", "dns: not allowed: ::1 (loopback)"},
        {"fe80::1", "dns: not allowed: fe80::1 (link-local)"},
        {"ff02::fb", "dns: not allowed: ff02::fb (multicast)"},
        {"::ffff:127.0.0.1", "dns: not allowed: ::ffff:127.0.0.1 (loopback)"},
        // Forms that a reader might take for another address.
        {"010.1.1.1", "dns: not an IP address: 010.1.1.1"},
        {"1.1.1", "dns: not an IP address: 1.1.1"},
        {"dns.example", "dns: not an IP address: dns.example"},
        {"9.9.9.9;rm", "dns: not an IP address: 9.9.9.9;rm"},
        {"9.9.9.9,", "dns: not an IP address"},
        {"9.9.9.9,,1.1.1.1", "dns: not an IP address"},
        {"9.9.9.9,9.9.9.9", "dns: 9.9.9.9 is listed twice"},
        {"1.1.1.1,1.0.0.1,9.9.9.9,8.8.8.8", "dns: at most 3 servers"},
    };
    for (const auto& c : cases) {
        auto r = parseResolvers(c.list);
        ASSERT_FALSE(r) << c.list;
        EXPECT_EQ(r.error().text, c.error) << c.list;
    }
    // The explicit length 8 keeps the NUL after the seven characters; without it this would be the
    // valid 9.9.9.9.
    EXPECT_FALSE(parseResolvers(std::string("9.9.9.9\0", 8)));
    EXPECT_FALSE(parseResolvers(std::string(200, '1')));
}

}  // namespace
}  // namespace tarvik::config
