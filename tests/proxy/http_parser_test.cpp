/*
 * Tests the three steps an HTTP proxy request goes through: parseRequestHead splits the head,
 * proxyTarget derives the destination from it, and forwardedHead writes the head for the origin
 * server. Each step takes the result of the one before, so a head must be Done before its target
 * is asked for. The tests cover the rewritten head, accepted and refused targets, and the parser's
 * other outcomes.
 */
#include "proxy/inbound/http_parser.h"

#include <gtest/gtest.h>

namespace tarvik::proxy::http {
namespace {

// The limits are 65536 bytes and 128 headers; the oversized inputs in the last test are chosen to
// exceed one or the other.
RequestHead parse(std::string_view text) {
    return parseRequestHead(text, 64 * 1024, 128);
}

TEST(HttpParser, AbsoluteFormIsForwardedInOriginFormWithoutHopByHopHeaders) {
    // X-Drop must go because the Connection header names it, not because the parser knows it. The
    // fragment is dropped as well, and a single "Connection: close" replaces the client's wishes.
    std::string text =
        "POST http://example.com:8080/a/b?q=1#frag HTTP/1.1\r\n"
        "Host: example.com:8080\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic eDp5\r\n"
        "Connection: keep-alive, X-Drop\r\n"
        "X-Drop: 1\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Content-Length: 4\r\n"
        "Accept: */*\r\n"
        "\r\n"
        "body";
    auto head = parse(text);
    ASSERT_EQ(head.status, Parse::Done) << head.why;
    // The 4 bytes of "body" are not consumed, so a caller can still find them behind the head.
    EXPECT_EQ(head.consumed, text.size() - 4);
    auto target = proxyTarget(head);
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_FALSE(target->tunnel);
    EXPECT_EQ(target->destination.text(), "example.com:8080");
    EXPECT_EQ(forwardedHead(head, *target),
              "POST /a/b?q=1 HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "Content-Length: 4\r\n"
              "Accept: */*\r\n"
              "Connection: close\r\n\r\n");
}

TEST(HttpParser, TargetsAndTheirDestinations) {
    struct Case {
        const char* line;
        const char* destination;  // nullptr when refused
        const char* origin;
    };
    // A missing port becomes 80 for http, but CONNECT must name one. The scheme matches in either
    // case while the host keeps its spelling, and a query without a path gets a slash: "?x=1"
    // becomes "/?x=1".
    for (const Case& c : {
             Case{"CONNECT example.com:443 HTTP/1.1", "example.com:443", ""},
             Case{"CONNECT [2001:db8::1]:443 HTTP/1.1", "[2001:db8::1]:443", ""},
             Case{"CONNECT 192.0.2.1:22 HTTP/1.0", "192.0.2.1:22", ""},
             Case{"GET http://example.com HTTP/1.1", "example.com:80", "/"},
             Case{"GET HTTP://Example.com?x=1 HTTP/1.1", "Example.com:80", "/?x=1"},
             Case{"GET http://[2001:db8::5]:8080/p HTTP/1.1", "[2001:db8::5]:8080", "/p"},
             Case{"CONNECT example.com HTTP/1.1", nullptr, nullptr},  // no port
             Case{"CONNECT example.com:0 HTTP/1.1", nullptr, nullptr},
             Case{"CONNECT example.com:99999 HTTP/1.1", nullptr, nullptr},
             Case{"CONNECT 2001:db8::1:443 HTTP/1.1", nullptr, nullptr},  // IPv6 needs brackets
             Case{"GET /index.html HTTP/1.1", nullptr, nullptr},          // origin form
             Case{"GET https://example.com/ HTTP/1.1", nullptr, nullptr},
             Case{"GET http://user@example.com/ HTTP/1.1", nullptr, nullptr},
             Case{"GET http:///path HTTP/1.1", nullptr, nullptr},
         }) {
        auto head = parse(std::string(c.line) + "\r\n\r\n");
        // Rows to be refused must parse too: the refusal has to come from proxyTarget, not from
        // the parser.
        ASSERT_EQ(head.status, Parse::Done) << c.line;
        auto target = proxyTarget(head);
        if (!c.destination) {
            EXPECT_FALSE(target) << c.line;
            continue;
        }
        ASSERT_TRUE(target) << c.line << ": " << target.error().text;
        EXPECT_EQ(target->destination.text(), c.destination) << c.line;
        EXPECT_EQ(target->originForm, c.origin) << c.line;
    }
}

TEST(HttpParser, MalformedHeadsAreBadAndOversizedOnesTooLarge) {
    for (const char* text : {
             "GET http://a/ HTTP/2.0\r\n\r\n", "GET  http://a/ HTTP/1.1\r\n\r\n",
             "GET http://a/\r\n\r\n", "G(T http://a/ HTTP/1.1\r\n\r\n",
             "GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n",
             "GET http://a/ HTTP/1.1\r\n folded: x\r\n\r\n",
             "GET http://a/ HTTP/1.1\r\nBad Name: x\r\n\r\n",
             "\x16\x03\x01\x02\x00\x01",  // a TLS hello fails before any line end
         }) {
        EXPECT_EQ(parse(text).status, Parse::Bad) << text;
    }
    // Only the blank line is missing here, so the head is unfinished rather than malformed.
    EXPECT_EQ(parse("GET http://a/ HTTP/1.1\r\nHost: a\r\n").status, Parse::NeedMore);

    // The 70000 bytes pass the size limit with no line end in sight, so the parser must give up
    // instead of asking for more.
    std::string big = "GET http://a/ HTTP/1.1\r\nX: " + std::string(70000, 'a');
    EXPECT_EQ(parse(big).status, Parse::TooLarge);
    std::string many = "GET http://a/ HTTP/1.1\r\n";
    // These 200 headers take only about 2000 bytes, so it is the limit of 128 headers that trips,
    // not the size.
    for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(parse(many + "\r\n").status, Parse::TooLarge);
}

}  // namespace
}  // namespace tarvik::proxy::http
