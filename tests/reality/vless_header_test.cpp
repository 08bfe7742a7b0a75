// VLESS request encoding and response parsing.
#include <gtest/gtest.h>

#include "proxy/vless/header.h"

namespace {

using namespace tarvik::vless;

// Reads two digits per byte, so "1f90" gives 0x1f and 0x90. A single digit left at the end is
// dropped.
std::vector<uint8_t> unhex(std::string_view s) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies the name without checking it, so that empty, overlong and malformed names reach
// encodeRequest() and are judged there.
Destination domain(std::string_view name, uint16_t port) {
    return Destination{Destination::Kind::Domain, std::vector<uint8_t>(name.begin(), name.end()),
                       port};
}

const Uuid kUser = parseUserId("01234567-89ab-cdef-0123-456789abcdef").value();

TEST(VlessRequest, EncodesEveryForm) {
    struct Case {
        const char* name;
        std::string_view flow;
        Command cmd;
        Destination dest;
        const char* hex;
    } cases[] = {
        {"vision tcp to a name", "xtls-rprx-vision", Command::Tcp, domain("example.com", 443),
         "000123456789abcdef0123456789abcdef120a1078746c732d727072782d766973696f6e0101bb020b6578616"
         "d706c652e636f6d"},
        {"udp443 variant travels as vision", "xtls-rprx-vision-udp443", Command::Tcp,
         domain("a.b", 80),
         "000123456789abcdef0123456789abcdef120a1078746c732d727072782d766973696f6e0100500203612e6"
         "2"},
        {"no flow, ipv4", "", Command::Tcp,
         Destination{Destination::Kind::Ipv4, {127, 0, 0, 1}, 8080},
         "000123456789abcdef0123456789abcdef00011f90017f000001"},
        {"ipv6", "", Command::Tcp,
         Destination{
             Destination::Kind::Ipv6,
             std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53},
         "000123456789abcdef0123456789abcdef000100350320010db8000000000000000000000001"},
        {"mux stops after the command",
         "xtls-rprx-vision",
         Command::Mux,
         {},
         "000123456789abcdef0123456789abcdef120a1078746c732d727072782d766973696f6e03"},
    };
    // The expected bytes are version 0, the 16 bytes of the id, the length of the addons, the
    // addons, the command, the port with its high byte first, the address type and the address.
    // Port 443 is 01bb and 8080 is 1f90. With a flow the addons take 0x12 bytes: two of framing
    // and the 16 of the flow name. A domain carries a length byte, 0b for the 11 letters of
    // example.com.
    for (const auto& c : cases) {
        auto got = encodeRequest(kUser, c.flow, c.cmd, c.dest);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
        EXPECT_EQ(got.value(), unhex(c.hex)) << c.name;
    }
}

TEST(VlessRequest, RefusesWhatTheServerWouldRefuse) {
    EXPECT_FALSE(encodeRequest(kUser, "xtls-rprx-origin", Command::Tcp, domain("a.b", 1)).ok());
    EXPECT_FALSE(encodeRequest(kUser, "", Command::Tcp, domain("bad name", 1)).ok());
    EXPECT_FALSE(encodeRequest(kUser, "", Command::Tcp, domain("", 1)).ok());
    // The length of a name travels in one byte, so 256 characters cannot be expressed.
    EXPECT_FALSE(encodeRequest(kUser, "", Command::Tcp, domain(std::string(256, 'a'), 1)).ok());
    EXPECT_FALSE(
        encodeRequest(kUser, "", Command::Tcp, Destination{Destination::Kind::Ipv4, {1, 2, 3}, 1})
            .ok());
}

// The result is the size of the header, which is where the payload starts, or empty while more
// bytes are needed. The second byte counts the addons: {0, 2, 9} has one of two and must wait,
// while {0, 2, 9, 9, 'x'} gives 2 + 2 = 4 with 'x' as payload.
TEST(VlessResponse, ParsesVersionAndAddons) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<std::size_t> want;
    } cases[] = {
        {{}, std::nullopt},    {{0}, std::nullopt},       {{0, 0}, 2},
        {{0, 0, 'h', 'i'}, 2}, {{0, 2, 9}, std::nullopt}, {{0, 2, 9, 9, 'x'}, 4},
    };
    for (const auto& c : cases) {
        auto got = parseResponse(c.bytes);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), c.want) << c.bytes.size();
    }
    // An unknown version is an error and not a request for more bytes, since waiting could not
    // change it.
    auto bad = parseResponse(std::vector<uint8_t>{1, 0});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "vless: response version 1");
}

// Hex digits count in either case. Text that is not a UUID is turned into an id as a name, but an
// empty one and one of 31 characters are refused.
TEST(VlessUserId, UuidOrNameBased) {
    EXPECT_EQ(parseUserId("01234567-89AB-CDEF-0123-456789ABCDEF").value(), kUser);
    // Name-based ids as the reference tool derives them ("uuid -i tarvik-user").
    EXPECT_EQ(parseUserId("tarvik-user").value(),
              parseUserId("3e15e992-6dcf-5208-bc47-a8e8cae86641").value());
    EXPECT_FALSE(parseUserId("").ok());
    EXPECT_FALSE(parseUserId(std::string(31, 'a')).ok());
}

}  // namespace
