/* Wire layouts that TCP segmentation reads and rewrites. */
#ifndef SENDPACKET_H
#define SENDPACKET_H

#include <netinet/in.h>
#include <stdint.h>

#define SENDPACKET_ETH_H 14
#define SENDPACKET_ETHERTYPE_IP 0x0800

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

static_assert(sizeof(sendpacket_ethernet_hdr) == 14);
static_assert(sizeof(sendpacket_ip_hdr) == 20);

#endif
