/*
 * Keeps the connection counts under their caps with atomic counters; a slot stands for one place
 * in each of two counts and gives both back once.
 */
#include "proxy/connection_slots.h"

#include <utility>

namespace tarvik::proxy {
namespace {

bool takeOne(SlotCount& c) {
    std::size_t open = c.open.load(std::memory_order_relaxed);
    do {
        // Tested again after each failed exchange, which reloads open, so racing threads cannot
        // pass the cap.
        if (open >= c.cap) return false;
    } while (!c.open.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return true;
}

}  // namespace

std::optional<ConnectionSlot> ConnectionSlot::take(SlotCount& inbound, SlotCount& all) {
    if (!takeOne(inbound)) return std::nullopt;
    if (!takeOne(all)) {
        // The inbound's place is already taken and must go back, or each refusal here would use
        // one up for good.
        inbound.open.fetch_sub(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return ConnectionSlot(&inbound, &all);
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : inbound_(std::exchange(other.inbound_, nullptr)), all_(std::exchange(other.all_, nullptr)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // Places already held go back before the pointers are overwritten and lost.
        release();
        inbound_ = std::exchange(other.inbound_, nullptr);
        all_ = std::exchange(other.all_, nullptr);
    }
    return *this;
}

void ConnectionSlot::release() {
    if (inbound_) inbound_->open.fetch_sub(1, std::memory_order_relaxed);
    if (all_) all_->open.fetch_sub(1, std::memory_order_relaxed);
    inbound_ = all_ = nullptr;
}

}  // namespace tarvik::proxy
