// The port-first address block of Mux.Cool frames: u16 port, type, address (as in VLESS).
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "proxy/vless/header.h"

namespace tarvik::xudp {

using vless::Destination;

// Fails on a malformed address or a domain the server would refuse.
Status appendAddress(std::vector<uint8_t>& out, const Destination& dest);
// Reads one address block; the reader is marked failed when it runs short.
Result<Destination> readAddress(ByteReader& in);

bool sameDestination(const Destination& a, const Destination& b);

}  // namespace tarvik::xudp
