// SPDX-License-Identifier: BSD-3-Clause
/* Wire layouts that TCP segmentation rewrites. */
#ifndef SENDPACKET_H
#define SENDPACKET_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// The sizes of frames on the wire and the header checks.
#include "segment_plan.h"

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

static_assert(sizeof(sendpacket_ip_hdr) == PIO_IP_HDR_MIN);
// The plan reads the same fields by their offsets.
static_assert(offsetof(sendpacket_ip_hdr, ip_len) == 2 && offsetof(sendpacket_ip_hdr, ip_p) == 9);

#endif
