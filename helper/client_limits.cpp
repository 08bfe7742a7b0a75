/*
 * Counts admitted connections under one mutex and ties each place to a move-only ticket that gives
 * it back when destroyed or overwritten. A ticket with a null owner holds no place. Tickets point
 * back at the limits object, so it must outlive them.
 */
#include "helper/client_limits.h"

#include <utility>

namespace tarvik::helper {

ClientTicket::ClientTicket(ClientTicket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), uid_(o.uid_) {}

ClientTicket& ClientTicket::operator=(ClientTicket&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        uid_ = o.uid_;
    }
    return *this;
}

ClientTicket::~ClientTicket() {
    release();
}

void ClientTicket::release() {
    // The owner is cleared before the call, so a second release does nothing and a place is never
    // returned twice.
    if (owner_) std::exchange(owner_, nullptr)->release(uid_);
}

ClientLimits::ClientLimits(ClientCaps caps) : caps_(caps) {}

Admission ClientLimits::admit(uid_t uid, ClientTicket& ticket) {
    {
        std::lock_guard lock(mu_);
        if (total_ >= caps_.total) return Admission::TotalCap;
        if (uid != 0) {
            // With the defaults, 48 non-root connections reach 48 + 16 = 64, so the next one is
            // refused. Adding instead of subtracting avoids unsigned wrap-around when the reserve
            // exceeds the total.
            if (nonRoot_ + caps_.rootReserve >= caps_.total) return Admission::TotalCap;
            // A lookup that does not insert, so a refused uid leaves no entry behind.
            auto it = perUid_.find(uid);
            if (it != perUid_.end() && it->second >= caps_.perUid) return Admission::UidCap;
            ++perUid_[uid];
            ++nonRoot_;
        }
        ++total_;
    }
    // Outside the lock: whatever the ticket held before is given back through it.
    ticket = ClientTicket(this, uid);
    return Admission::Admitted;
}

size_t ClientLimits::active() const {
    std::lock_guard lock(mu_);
    return total_;
}

void ClientLimits::release(uid_t uid) {
    std::lock_guard lock(mu_);
    --total_;
    if (uid == 0) return;
    --nonRoot_;
    auto it = perUid_.find(uid);
    if (it != perUid_.end() && --it->second == 0) perUid_.erase(it);
}

}  // namespace tarvik::helper
