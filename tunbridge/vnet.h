// The virtio-net header that prefixes every packet on a TUN device opened with IFF_VNET_HDR and
// offloads: the kernel hands us coalesced TCP segments of up to 64 KiB and segments ours, so a
// 1500-byte MTU costs no more packets per byte than a jumbo one.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::tunbridge {

inline constexpr size_t kVnetHdrLen = 10;  // struct virtio_net_hdr, legacy size
inline constexpr size_t kMaxGsoPacket = 65536;

// Fills hdr for one outgoing IP packet given as slices (the IP and TCP headers in the first).
// A TCP segment longer than one MTU is marked for segmentation by the kernel; its checksum field
// then carries the pseudo-header sum, as the kernel finishes it per segment.
void vnetForOutput(uint8_t (&hdr)[kVnetHdrLen], std::span<const iovec> packet, int mtu);

}  // namespace tarvik::tunbridge
