/* lwIP options for the TUN bridge: the stack terminates TCP only, for any destination, driven
 * from one thread without an OS layer. UDP is handled by the bridge itself. */
#ifndef TARVIK_LWIPOPTS_H
#define TARVIK_LWIPOPTS_H

/* One thread, no OS layer; our loop drives the timers. */
#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Memory straight from malloc: no fixed pools, so caps are the bridge's business. Every block
 * goes through tcp_stack.cpp, which counts what the stack holds; and every segment of a
 * connection passes its admission check there, which keeps what one connection holds within its
 * share of the bridge's budget. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
struct pbuf;
struct tcp_pcb;
void* tarvik_lwip_malloc(size_t size);
void* tarvik_lwip_calloc(size_t count, size_t size);
void tarvik_lwip_free(void* ptr);
int tarvik_lwip_admit(const struct tcp_pcb* pcb, const struct pbuf* p); /* 0: drop it */
#ifdef __cplusplus
}
#endif
#define mem_clib_malloc tarvik_lwip_malloc
#define mem_clib_calloc tarvik_lwip_calloc
#define mem_clib_free tarvik_lwip_free
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
    (tarvik_lwip_admit((const struct tcp_pcb*)(pcb), (p)) ? ERR_OK : ERR_MEM)

/* A point-to-point device: no link layer, no address configuration. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_ICMP 1
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 0 /* fragments are dropped before the stack sees them */
#define IP_FRAG 0
#define LWIP_NETIF_TX_SINGLE_PBUF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* TCP. The MSS is capped by the device MTU at run time (TCP_CALCULATE_EFF_SEND_MSS). */
#define LWIP_TCP 1
#define TCP_MSS 8960
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024) /* kTcpRingBytes in limits.h */
#define TCP_SND_QUEUELEN 2048
#define TCP_SNDLOWAT (4 * 1460)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE 0 /* we never let the stack copy */
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (60 * 1024) /* keeps a reassembled run under a pbuf chain's 64 KiB */
#define TCP_OOSEQ_MAX_PBUFS 32 /* tiny segments must not multiply what a connection holds */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

/* Input checksums are not verified: the kernel produced these packets. Output is computed. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define LWIP_CHECKSUM_ON_COPY 0

// Our one interface has no address, and lwIP's IPv4 routing skips such an interface. Segments
// with a connection are bound to it anyway; the resets that answer segments without one (an
// app's connection from before the tunnel came up) go out through it too, so the app learns at
// once that the connection is gone instead of retransmitting into silence.
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) netif_default

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#ifdef NDEBUG
#define LWIP_NOASSERT 1
#endif

#endif
