// The helper protocol's commands and one client connection's request loop.
#pragma once

#include <string>

#include "helper/protocol.h"
#include "helper/tunnel.h"

namespace tarvik::helper {

// The reply to one decoded request from a client running as peerUid.
helperproto::helperResp handle(Tunnel& t, const helperproto::helperReq& req, uint32_t peerUid);

// A reply that reports the tunnel as it is now.
helperproto::helperResp status(Tunnel& t, bool ok, std::string error);

// Ok false with the text, and nothing about the tunnel.
helperproto::helperResp errorReply(std::string error);

// Answers every request line on fd (a client running as peerUid) in order until the client
// leaves, a read fails or a line is too long. Does not close fd.
void serveLines(Tunnel& t, int fd, uint32_t peerUid);

}  // namespace tarvik::helper
