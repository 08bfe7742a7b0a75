// How many clients the helper serves at once. Each client costs a thread, so connections past a
// cap are closed at once. One user cannot take more than its share, and part of the overall room
// is kept for root, so that root's "status" is answered whatever other users do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace tarvik::helper {

struct ClientCaps {
    size_t total = 64;        // connections at once, root's included
    size_t perUid = 8;        // connections of one non-root uid
    size_t rootReserve = 16;  // of total, never given to a non-root uid
};

class ClientLimits;

// One admitted connection; gives its place back when destroyed.
class ClientTicket {
  public:
    ClientTicket() = default;
    ClientTicket(ClientTicket&& o) noexcept;
    ClientTicket& operator=(ClientTicket&& o) noexcept;
    ClientTicket(const ClientTicket&) = delete;
    ClientTicket& operator=(const ClientTicket&) = delete;
    ~ClientTicket();

  private:
    friend class ClientLimits;
    ClientTicket(ClientLimits* owner, uid_t uid) : owner_(owner), uid_(uid) {}
    void release();

    ClientLimits* owner_ = nullptr;
    uid_t uid_ = 0;
};

enum class Admission { Admitted, TotalCap, UidCap };

class ClientLimits {
  public:
    explicit ClientLimits(ClientCaps caps = {});
    ClientLimits(const ClientLimits&) = delete;
    ClientLimits& operator=(const ClientLimits&) = delete;

    // A ticket for a connection of uid, or which cap refused it.
    Admission admit(uid_t uid, ClientTicket& ticket);

    size_t active() const;

  private:
    friend class ClientTicket;
    void release(uid_t uid);

    const ClientCaps caps_;
    mutable std::mutex mu_;
    size_t total_ = 0;
    size_t nonRoot_ = 0;
    std::map<uid_t, size_t> perUid_;  // non-root uids with a connection; at most total entries
};

}  // namespace tarvik::helper
