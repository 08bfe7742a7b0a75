// The bridge's TCP connections and UDP flows straight to the core of the same process.
#pragma once

#include "proxy/instance.h"
#include "tunbridge/handoff.h"

namespace tarvik::helper::datapath {

class CoreHandoff final : public tunbridge::Handoff {
  public:
    // `core` must outlive the bridge that hands over to it.
    explicit CoreHandoff(proxy::Instance& core) : core_(core) {}
    void handTcp(const tunbridge::Endpoint& destination, UniqueFd coreEnd,
                 std::shared_ptr<HandoffSignal> signal) override;
    void handUdp(UniqueFd coreEnd) override;

  private:
    proxy::Instance& core_;
};

}  // namespace tarvik::helper::datapath
