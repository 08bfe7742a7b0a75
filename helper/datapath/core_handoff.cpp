/*
 * Passes the bridge's TCP connections and UDP descriptor on to the core by move, keeping nothing
 * itself. A TCP destination first becomes the core's IPv4 or IPv6 address, port included.
 */
#include "helper/datapath/core_handoff.h"

namespace tarvik::helper::datapath {

void CoreHandoff::handTcp(const tunbridge::Endpoint& destination, UniqueFd coreEnd,
                          std::shared_ptr<HandoffSignal> signal) {
    const uint8_t* ip = destination.addr.bytes.data();
    auto address = destination.addr.v6 ? proxy::Address::ipv6(ip, destination.port)
                                       : proxy::Address::ipv4(ip, destination.port);
    core_.handOver(address, std::move(coreEnd), std::move(signal));
}

void CoreHandoff::handUdp(UniqueFd coreEnd) {
    core_.handOverUdp(std::move(coreEnd));
}

}  // namespace tarvik::helper::datapath
