// How many connections the inbounds hold: each connection takes a slot of its inbound and one of
// the instance as it is accepted and keeps them for its whole life (handshake, relay or UDP
// association). Past either cap the newest connection is refused; nothing established is touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace tarvik::proxy {

// One cap and what is open under it; shared by the event-loop threads.
struct SlotCount {
    explicit SlotCount(std::size_t max) : cap(max) {}
    const std::size_t cap;
    std::atomic<std::size_t> open{0};
};

// A connection's hold on its inbound's count and the instance's; given back when destroyed.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    // Both slots, or none when either count is at its cap.
    static std::optional<ConnectionSlot> take(SlotCount& inbound, SlotCount& all);

    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }

  private:
    ConnectionSlot(SlotCount* inbound, SlotCount* all) : inbound_(inbound), all_(all) {}
    void release();

    SlotCount* inbound_ = nullptr;
    SlotCount* all_ = nullptr;
};

}  // namespace tarvik::proxy
