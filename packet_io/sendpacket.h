// SPDX-License-Identifier: BSD-3-Clause
/* Wire layouts that TCP segmentation reads and rewrites, and the sizes of
 * frames on the wire. */
#ifndef SENDPACKET_H
#define SENDPACKET_H

#include <netinet/in.h>
#include <stdint.h>

#define SENDPACKET_ETHERTYPE_IP 0x0800

/* The Ethernet header: two addresses and the EtherType. */
constexpr int PIO_ETH_HDR_LEN = 14;
/* The largest frame that goes out whole; a longer TCP frame is cut into
 * segments of at most PIO_SEG_PAYLOAD_MAX payload bytes that fit it. */
constexpr int PIO_FRAME_MAX = 1514;
constexpr int PIO_SEG_PAYLOAD_MAX = 1400;

/* The payload bytes of one segment at most, behind headers (Ethernet, IP,
 * TCP) of fix_hdr_len bytes: less than 1400 where longer headers would not
 * leave room for it in PIO_FRAME_MAX. */
constexpr int sendpacket_seg_max(int fix_hdr_len)
{
    return PIO_FRAME_MAX - fix_hdr_len < PIO_SEG_PAYLOAD_MAX ? PIO_FRAME_MAX - fix_hdr_len : PIO_SEG_PAYLOAD_MAX;
}
/* The segments that carry payload bytes behind headers of fix_hdr_len bytes. */
constexpr long sendpacket_segment_count(long payload, int fix_hdr_len)
{
    return payload <= 0 ? 0 : (payload + sendpacket_seg_max(fix_hdr_len) - 1) / sendpacket_seg_max(fix_hdr_len);
}
static_assert(sendpacket_segment_count(2801, 54) == 3 && sendpacket_seg_max(134) == 1380);

struct sendpacket_ethernet_hdr {
    uint8_t ether_dhost[6];
    uint8_t ether_shost[6];
    uint16_t ether_type; /* network order */
} __attribute__((packed));

struct sendpacket_ip_hdr {
    uint8_t ip_hl : 4, ip_v : 4; /* little-endian bit order: ip_v is the high nibble */
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    struct in_addr ip_src;
    struct in_addr ip_dst;
} __attribute__((packed));

static_assert(sizeof(sendpacket_ethernet_hdr) == PIO_ETH_HDR_LEN);
static_assert(sizeof(sendpacket_ip_hdr) == 20);

#endif
