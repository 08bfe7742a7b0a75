/*
 * Checks how parseProxyURL splits an address into scheme, host and port, and that its refusals
 * quote the input.
 */
#include <gtest/gtest.h>

#include "core/ports.h"

namespace tarvik::core {
namespace {

TEST(ParseProxyURL, AcceptsHostPortForms) {
    auto u = parseProxyURL("socks5://127.0.0.1:1080");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->scheme, "socks5");
    EXPECT_EQ(u->host, "127.0.0.1");
    EXPECT_EQ(u->port, 1080);

    // The brackets are not part of the host, and one trailing slash is allowed.
    auto v6 = parseProxyURL("socks5://[::1]:9050/");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 9050);
}

TEST(ParseProxyURL, RejectsMalformedText) {
    // Ports 0 and 65536 lie just outside the range, and "12x" must not pass as 12.
    for (const char* bad :
         {"", "127.0.0.1:1080", "socks5://", "socks5://host", "socks5://:1080", "socks5://h:0",
          "socks5://h:65536", "socks5://h:12x", "socks5://[::1"}) {
        auto u = parseProxyURL(bad);
        ASSERT_FALSE(u.ok()) << bad;
        EXPECT_NE(u.error().text.find(bad), std::string::npos) << u.error().text;
    }
}

}  // namespace
}  // namespace tarvik::core
