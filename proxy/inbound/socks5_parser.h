// SOCKS5 messages (RFC 1928, no authentication): total parsers over whatever bytes have arrived,
// and the writers of our replies. No I/O here, so the fuzz targets can drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/net/address.h"

namespace tarvik::proxy::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;

enum class Command : uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

enum class Reply : uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    TtlExpired = 6,
    CommandNotSupported = 7,
    AddressTypeNotSupported = 8,
};

enum class Parse { NeedMore, Done, Bad };

struct Greeting {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;
    bool noAuthOffered = false;
};

// Version 5, then the methods. Anything but version 5 is Bad (there is no reply to send).
Greeting parseGreeting(std::span<const uint8_t> in);

struct Request {
    Parse status = Parse::NeedMore;
    std::size_t consumed = 0;
    uint8_t command = 0;  // as sent; the inbound decides what it supports
    Address destination;
    Reply failure = Reply::GeneralFailure;  // the reply to send when Bad
};

Request parseRequest(std::span<const uint8_t> in);

// Largest reply: 4 + 16 + 2 bytes.
inline constexpr std::size_t kReplyMax = 22;
// Writes a reply with an IPv4 or IPv6 bound address (a domain is written as 0.0.0.0).
std::size_t writeReply(uint8_t* out, Reply reply, const Address& bound);

struct UdpHeader {
    Parse status = Parse::Bad;  // Done or Bad: a datagram is always whole
    uint8_t fragment = 0;
    Address destination;
    std::size_t size = 0;  // header bytes before the payload
};

UdpHeader parseUdpHeader(std::span<const uint8_t> datagram);

// Largest header: 4 + 1 + 255 + 2 bytes.
inline constexpr std::size_t kUdpHeaderMax = 262;
std::size_t writeUdpHeader(uint8_t* out, const Address& source);

}  // namespace tarvik::proxy::socks5
