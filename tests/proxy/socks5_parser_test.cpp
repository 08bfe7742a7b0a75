#include "proxy/inbound/socks5_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::proxy::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kGreeting = {5, 2, 2, 0};                                   // user/pass and none
// The port is big-endian: 0x01 * 256 + 0xbb (187) = 443.
const Bytes kConnectV4 = {5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb};        // 192.0.2.1:443
const Bytes kConnectName = {5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};  // host:80

TEST(Socks5Parser, PipelinedGreetingAndRequestParseFromOneBuffer) {
    // The buffer holds 4 greeting bytes, 11 request bytes and 3 of payload. The first parse must
    // report 4, so that the second starts exactly on the request.
    Bytes all = concat(concat(kGreeting, kConnectName), {'G', 'E', 'T'});
    auto g = parseGreeting(all);
    ASSERT_EQ(g.status, Parse::Done);
    EXPECT_TRUE(g.noAuthOffered);
    EXPECT_EQ(g.consumed, kGreeting.size());
    auto r = parseRequest(std::span<const uint8_t>(all).subspan(g.consumed));
    ASSERT_EQ(r.status, Parse::Done);
    EXPECT_EQ(r.command, static_cast<uint8_t>(Command::Connect));
    EXPECT_EQ(r.destination.text(), "host:80");
    EXPECT_EQ(r.consumed, kConnectName.size());  // the trailing payload is left alone
}

TEST(Socks5Parser, EveryPrefixOfAValidMessageAsksForMore) {
    Bytes v6 = {5, 3, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
    for (const Bytes& msg : {kConnectV4, kConnectName, v6}) {
        // Starts at 0, so an empty buffer must ask for more as well, and stops one byte short of
        // the whole message.
        for (std::size_t n = 0; n < msg.size(); ++n) {
            auto r = parseRequest(std::span<const uint8_t>(msg.data(), n));
            EXPECT_EQ(r.status, Parse::NeedMore) << "prefix " << n;
        }
        EXPECT_EQ(parseRequest(msg).status, Parse::Done);
    }
    EXPECT_EQ(parseRequest(v6).destination.text(), "[2001:db8::1]:53");
    for (std::size_t n = 0; n < kGreeting.size(); ++n)
        EXPECT_EQ(parseGreeting(std::span<const uint8_t>(kGreeting.data(), n)).status,
                  Parse::NeedMore);
}

TEST(Socks5Parser, BadInputAndTheReplyItEarns) {
    struct Case {
        const char* name;
        Bytes request;
        Reply reply;
    };
    for (const Case& c : {
             Case{"socks4 version", {4, 1, 0, 80, 127, 0, 0, 1, 0}, Reply::GeneralFailure},
             Case{"unknown address type",
                  {5, 1, 0, 9, 1, 2, 3, 4, 0, 80},
                  Reply::AddressTypeNotSupported},
             Case{"empty domain", {5, 1, 0, 3, 0, 0, 80}, Reply::GeneralFailure},
         }) {
        // Besides the status, a rejected request carries the reply code to send back to the
        // client.
        auto r = parseRequest(c.request);
        EXPECT_EQ(r.status, Parse::Bad) << c.name;
        EXPECT_EQ(r.failure, c.reply) << c.name;
    }
    EXPECT_EQ(parseGreeting(Bytes{4, 1, 0}).status, Parse::Bad);
    EXPECT_EQ(parseGreeting(Bytes{'G', 'E', 'T', ' '}).status, Parse::Bad);
    // A greeting that lists zero methods is still well formed: it parses as done and merely offers
    // nothing usable.
    auto noMethods = parseGreeting(Bytes{5, 0});
    EXPECT_EQ(noMethods.status, Parse::Done);
    EXPECT_FALSE(noMethods.noAuthOffered);
}

TEST(Socks5Parser, RepliesAndUdpHeadersRoundTrip) {
    uint8_t out[kReplyMax];
    uint8_t ip[4] = {127, 0, 0, 1};
    std::size_t n = writeReply(out, Reply::Succeeded, Address::ipv4(ip, 1080));
    // 1080 is 0x0438, so the last two bytes are 0x04 and 0x38.
    EXPECT_EQ(Bytes(out, out + n), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
    n = writeReply(out, Reply::ConnectionRefused, Address{});
    EXPECT_EQ(Bytes(out, out + n), (Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));

    for (const Address& a :
         {Address::fromHost("192.0.2.9", 53), Address::fromHost("2001:db8::2", 5353),
          Address::fromHost("example.org", 123)}) {
        uint8_t header[kUdpHeaderMax + 3];
        std::size_t h = writeUdpHeader(header, a);
        // One payload byte after the header shows that the parsed size stops at the header's end.
        header[h] = 'x';
        auto parsed = parseUdpHeader(std::span<const uint8_t>(header, h + 1));
        ASSERT_EQ(parsed.status, Parse::Done);
        EXPECT_EQ(parsed.size, h);
        EXPECT_EQ(parsed.fragment, 0);
        EXPECT_EQ(parsed.destination.text(), a.text());
    }
    // IPv4 needs four address bytes and two port bytes, but only two follow. A request cut like
    // this would ask for more; a datagram has no more to come, so it is bad.
    EXPECT_EQ(parseUdpHeader(Bytes{0, 0, 0, 1, 1, 2}).status, Parse::Bad);  // truncated
    EXPECT_EQ(parseUdpHeader(Bytes{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}).fragment, 1);
}

}  // namespace
}  // namespace tarvik::proxy::socks5
