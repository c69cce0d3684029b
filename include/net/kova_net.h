// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file kova_net.h
 * @brief Header records of the host's network library and its layer locator.
 */
#ifndef NET_KOVA_NET_H
#define NET_KOVA_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes in an Ethernet address. */
#define KOVA_ETHER_ADDR_LEN 6

/** An Ethernet II header (14 bytes), as on the wire. */
typedef struct {
    uint8_t ether_dhost[KOVA_ETHER_ADDR_LEN]; /**< destination address */
    uint8_t ether_shost[KOVA_ETHER_ADDR_LEN]; /**< source address */
    uint16_t ether_type;                      /**< EtherType, network order */
} __attribute__((packed)) kova_ethernet_hdr;

/** A TCP header without options (20 bytes), as on the wire: multi-byte
 *  fields in network order. */
typedef struct {
    uint16_t th_sport; /**< source port */
    uint16_t th_dport; /**< destination port */
    uint32_t th_seq;   /**< sequence number */
    uint32_t th_ack;   /**< acknowledgement number */
    uint8_t th_x2 : 4, /**< reserved bits (low nibble of byte 12) */
        th_off : 4;    /**< header length in 32-bit words (high nibble; little-endian bit order) */
    uint8_t th_flags;  /**< flags */
    uint16_t th_win;   /**< window */
    uint16_t th_sum;   /**< checksum */
    uint16_t th_urp;   /**< urgent pointer */
} __attribute__((packed)) kova_tcp_hdr;

/**
 * @brief The layer locator: finds the IPv4 or IPv6 header of a frame.
 *
 * The back end calls it on the capture threads (two at once in topology
 * 4114) to choose a frame's worker, with @p from_layer 4 and @p to_layer 12,
 * then 13 when there was no IPv4 header. It relies on a pointer to the header
 * inside the frame, or NULL. The reference kit walks through up to 8
 * 802.1Q / 802.1ad tags.
 * @param frame      the frame, from its Ethernet header
 * @param from_layer the frame's type (4: Ethernet, ::ADDR_TYPE_MAC)
 * @param to_layer   12 (IPv4) or 13 (IPv6), an ::addr_type_t value
 * @return the header inside the frame, or NULL when the frame carries none.
 *         The frame is trusted to hold the headers it announces.
 */
const void *KOVA_net_jump_to_layer(const void *frame, int from_layer, int to_layer);
/**
 * @brief The same as KOVA_net_jump_to_layer(), never reading at or beyond
 * @p frame + @p caplen: the reference kit's own bounded form, for a host's
 * own use. Not part of what a host provides to the back end, which bounds
 * its reads itself.
 * @param frame      the frame, from its Ethernet header
 * @param caplen     the number of bytes at @p frame
 * @param from_layer as for KOVA_net_jump_to_layer()
 * @param to_layer   as for KOVA_net_jump_to_layer()
 * @return the header, also one that starts inside the frame but is cut
 *         short; NULL when the frame carries none
 */
const void *KOVA_net_jump_to_layer_len(const void *frame, int caplen, int from_layer, int to_layer);

#ifdef __cplusplus
}
static_assert(sizeof(kova_ethernet_hdr) == 14, "kova_ethernet_hdr is 14 bytes");
static_assert(sizeof(kova_tcp_hdr) == 20, "kova_tcp_hdr is 20 bytes");
#endif

#endif
