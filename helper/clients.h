// The clients of tarvikd's socket: who may connect, how many at once, one thread each.
#pragma once

#include <chrono>
#include <functional>

#include "helper/client_limits.h"
#include "helper/peer.h"
#include "helper/polkit.h"
#include "helper/refusal_log.h"
#include "helper/tunnel.h"
#include "helper/unix_socket.h"

namespace tarvik::helper {

// Everything the clients of one listening socket share.
struct Clients {
    Tunnel& tunnel;
    PeerPolicy policy;
    ClientLimits limits;
    RefusalLog& refusals = refusalLog();
    std::chrono::milliseconds polkitTimeout = polkit::kTimeout;
    // Called on the client's thread when a client that was served has gone (the --once rule).
    std::function<void()> clientGone;
};

// One admitted connection, on its own thread: whether the peer may talk to us (polkit is asked
// at most once per connection), then its requests. A refused peer gets "not authorized".
void serveClient(Clients& c, UniqueFd conn, PeerProcess peer, ClientTicket ticket);

// Accepts connections until the listener is closed. Each one within the caps gets a thread of
// its own; the others are closed at once, with a rate-limited log line.
void acceptClients(Clients& c, int listenFd);

}  // namespace tarvik::helper
