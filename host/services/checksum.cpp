// SPDX-License-Identifier: BSD-3-Clause
// Checksums of the host: RFC 1071 one's-complement sums, with the IPv4
// pseudo-header for TCP.
#include <string.h>

#include "host_services.h"
#include "packet_io_services.h"

uint32_t host_csum_add(uint32_t sum, const uint8_t *data, int len)
{
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (i < len)
        sum += (uint32_t)(data[i] << 8); // odd byte, padded with zero
    // Fold early enough that the 32-bit sum never overflows.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

uint16_t host_csum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

static void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

extern "C" int sendpacket_do_checksum(unsigned char *ip_hdr, int protocol, int len)
{
    if (ip_hdr == nullptr || len < 0)
        return -1;
    int ihl = (ip_hdr[0] & 0x0f) * 4;
    if (protocol == 0) {
        store_be16(ip_hdr + 10, 0);
        store_be16(ip_hdr + 10, (uint16_t)~host_csum_fold(host_csum_add(0, ip_hdr, len)));
        return 0;
    }
    if (protocol == 6) {
        uint8_t *tcp = ip_hdr + ihl;
        uint8_t pseudo[12];
        memcpy(pseudo, ip_hdr + 12, 8); // source and destination address
        pseudo[8] = 0;
        pseudo[9] = 6;
        store_be16(pseudo + 10, (uint16_t)len);
        store_be16(tcp + 16, 0);
        uint32_t sum = host_csum_add(0, pseudo, sizeof pseudo);
        sum = host_csum_add(sum, tcp, len);
        store_be16(tcp + 16, (uint16_t)~host_csum_fold(sum));
        return 0;
    }
    return -1;
}
