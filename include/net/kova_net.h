/* Header records of the host's network library and its layer locator. */
#ifndef NET_KOVA_NET_H
#define NET_KOVA_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_ETHER_ADDR_LEN 6

typedef struct {
    uint8_t ether_dhost[KOVA_ETHER_ADDR_LEN];
    uint8_t ether_shost[KOVA_ETHER_ADDR_LEN];
    uint16_t ether_type; /* network order */
} __attribute__((packed)) kova_ethernet_hdr;

typedef struct {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    uint8_t th_x2 : 4, th_off : 4; /* little-endian bit order: th_off is the high nibble */
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
} __attribute__((packed)) kova_tcp_hdr;

/* Walks from a frame of type from_layer (4: Ethernet) to the header of layer
 * to_layer (12: IPv4, 13: IPv6) through any 802.1Q / 802.1ad tags. Returns
 * the header inside the frame, or NULL when the frame carries none. The frame
 * is trusted to hold the headers it announces. */
const void *KOVA_net_jump_to_layer(const void *frame, int from_layer, int to_layer);
/* The reference host's own bounded form, for its tools: the same, never
 * reading at or beyond frame + caplen; a header that starts inside the frame
 * is returned even if it is cut short. Not part of what a host provides to
 * the back end, which bounds its reads itself. */
const void *KOVA_net_jump_to_layer_len(const void *frame, int caplen, int from_layer, int to_layer);

#ifdef __cplusplus
}
static_assert(sizeof(kova_ethernet_hdr) == 14);
static_assert(sizeof(kova_tcp_hdr) == 20);
#endif

#endif
