/*
 * Accepts connections on the helper's socket and hands each admitted one to a detached thread.
 * acceptClients identifies the peer and takes a ticket from the limits; serveClient then applies
 * the policy, asks polkit where that calls for it, and serves the requests. The threads share one
 * Clients by reference, so it must outlive them: runDaemon ends the process after the accept loop
 * instead of returning.
 */
#include "helper/clients.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "helper/framing.h"
#include "helper/server.h"

namespace tarvik::helper {
namespace {

std::string peerText(const PeerCred& cred) {
    return "refused peer uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid);
}

void refuse(Clients& c, int fd, const PeerCred& cred, const std::string& reason) {
    // The reason goes to the log alone; the peer gets the same fixed answer whatever the cause.
    c.refusals.refused(reason.empty() ? peerText(cred) : peerText(cred) + ": " + reason);
    sendAll(fd, helperproto::encodeResponse(errorReply("not authorized")));
}

// Runs on the connection's own thread: the authority may take seconds.
Status askPolkit(const PeerProcess& peer, std::chrono::milliseconds timeout) {
    // Any error on the way refuses the peer, including a failure to build the subject; only the
    // nullopt at the end lets it in.
    auto subject = polkit::peerSubject(peer);
    if (!subject) return subject.error();
    if (auto err = polkit::checkAuthorization(*subject, polkit::kControlAction, timeout))
        return err;
    // The answer is about the process that connected; a pid that changed hands meanwhile is
    // not that process.
    if (auto gone = stillSameProcess(peer)) return wrap("polkit", *gone);
    return std::nullopt;
}

bool resourceShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void serveClient(Clients& c, UniqueFd conn, PeerProcess peer, ClientTicket ticket) {
    bool allowed = false;
    switch (peerVerdict(c.policy, peer.cred.uid)) {
        case PeerVerdict::Allow:
            allowed = true;
            break;
        case PeerVerdict::Refuse:
            refuse(c, conn.get(), peer.cred, "");
            break;
        case PeerVerdict::AskPolkit:
            if (auto err = askPolkit(peer, c.polkitTimeout)) {
                refuse(c, conn.get(), peer.cred, err->text);
            } else {
                allowed = true;
            }
            break;
    }
    if (allowed) serveLines(c.tunnel, conn.get(), peer.cred.uid);
    // The order matters: clientGone may end the process under --once, so the connection, the
    // ticket and the held-back log lines are dealt with first. A refused peer never gets that far,
    // so it can't make a --once helper exit.
    conn.reset();
    ticket = ClientTicket();
    c.refusals.flush();
    if (allowed && c.clientGone) c.clientGone();
}

void acceptClients(Clients& c, int listenFd) {
    for (;;) {
        UniqueFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) {
            int err = errno;
            // These concern one call or one connection, not the listener, so the loop just tries
            // again.
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
            if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;  // listener closed
            log::line("accept: " + errnoText(err));
            // Out of descriptors or memory: give the other connections a moment to finish
            // instead of spinning on the same failure.
            if (resourceShortage(err)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto peer = peerProcess(conn.get());
        if (!peer) {
            c.refusals.refused("refused peer: " + peer.error().text);
            continue;
        }
        ClientTicket ticket;
        // Checked before a thread is started, so a connection past a cap costs none. Each continue
        // drops conn, which closes it.
        switch (c.limits.admit(peer->cred.uid, ticket)) {
            case Admission::Admitted:
                break;
            case Admission::TotalCap:
                c.refusals.refused(peerText(peer->cred) + ": too many clients");
                continue;
            case Admission::UidCap:
                c.refusals.refused(peerText(peer->cred) + ": too many clients of this user");
                continue;
        }
        // Creating a thread can throw when the system has none to give. The closure then dies with
        // the connection and the ticket it took over, so the place is free again and accepting
        // goes on.
        try {
            std::thread([&c, conn = std::move(conn), peer = std::move(*peer),
                         ticket = std::move(ticket)]() mutable {
                serveClient(c, std::move(conn), std::move(peer), std::move(ticket));
            }).detach();
        } catch (const std::system_error& e) {
            log::line(std::string("accept: ") + e.what());
        }
    }
}

}  // namespace tarvik::helper
