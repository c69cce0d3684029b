// SPDX-License-Identifier: BSD-3-Clause
// The layer locator: from an Ethernet frame to its IPv4 or IPv6 header,
// through any number (up to a sane limit) of 802.1Q / 802.1ad tags, an MPLS
// label stack or a PPPoE session header.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "net/kova_net.h"
#include "stream_inc/stream_base.h"

#define KOVA_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int VLAN_TAG_LEN = 4;
constexpr int MAX_VLAN_TAGS = 8;
constexpr int MPLS_LABEL_LEN = 4;
constexpr int MAX_MPLS_LABELS = 8;
constexpr int PPPOE_SESSION_HDR_LEN = 8; // version/type, code, session, length, PPP protocol
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr uint16_t ETHERTYPE_8021Q = 0x8100;
constexpr uint16_t ETHERTYPE_8021AD = 0x88a8;
constexpr uint16_t ETHERTYPE_MPLS = 0x8847;
constexpr uint16_t ETHERTYPE_MPLS_MULTICAST = 0x8848;
constexpr uint16_t ETHERTYPE_PPPOE_SESSION = 0x8864;
constexpr uint16_t PPP_IPV4 = 0x0021;
constexpr uint16_t PPP_IPV6 = 0x0057;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// The header at l3 if it is there and carries the version asked for.
const void *ip_header_at(const uint8_t *frame, long caplen, long l3, uint8_t version)
{
    if (l3 >= caplen || (frame[l3] >> 4) != version)
        return nullptr;
    return frame + l3;
}

// Behind an MPLS label stack there is no type field: like the usual
// dissectors, take the first nibble after the bottom label as the IP version.
const void *behind_mpls(const uint8_t *frame, long caplen, long label, uint8_t version)
{
    for (int n = 0; n < MAX_MPLS_LABELS; n++, label += MPLS_LABEL_LEN) {
        if (label + MPLS_LABEL_LEN > caplen)
            return nullptr;
        if (frame[label + 2] & 0x01) // bottom of stack
            return ip_header_at(frame, caplen, label + MPLS_LABEL_LEN, version);
    }
    return nullptr;
}

// A PPPoE session frame (version 1, type 1, code 0) carrying IP.
const void *behind_pppoe(const uint8_t *frame, long caplen, long hdr, uint8_t version)
{
    if (hdr + PPPOE_SESSION_HDR_LEN > caplen || frame[hdr] != 0x11 || frame[hdr + 1] != 0x00)
        return nullptr;
    const uint16_t proto = be16(frame + hdr + 6);
    if (proto != (version == 4 ? PPP_IPV4 : PPP_IPV6))
        return nullptr;
    return ip_header_at(frame, caplen, hdr + PPPOE_SESSION_HDR_LEN, version);
}

// Never reads at or beyond frame + caplen.
const void *jump(const uint8_t *frame, long caplen, int from_layer, int to_layer)
{
    if (frame == nullptr)
        return nullptr;
    if (from_layer == to_layer)
        return frame;
    if (from_layer != ADDR_TYPE_MAC)
        return nullptr;
    uint16_t want;
    uint8_t version;
    if (to_layer == __ADDR_TYPE_IP_PAIR_V4) {
        want = ETHERTYPE_IPV4;
        version = 4;
    } else if (to_layer == __ADDR_TYPE_IP_PAIR_V6) {
        want = ETHERTYPE_IPV6;
        version = 6;
    } else {
        return nullptr;
    }

    long type_off = offsetof(kova_ethernet_hdr, ether_type);
    for (int tags = 0;; tags++) {
        if (type_off + 2 > caplen)
            return nullptr;
        const uint16_t type = be16(frame + type_off);
        if (type == ETHERTYPE_8021Q || type == ETHERTYPE_8021AD) {
            if (tags == MAX_VLAN_TAGS)
                return nullptr;
            type_off += VLAN_TAG_LEN;
            continue;
        }
        if (type == ETHERTYPE_MPLS || type == ETHERTYPE_MPLS_MULTICAST)
            return behind_mpls(frame, caplen, type_off + 2, version);
        if (type == ETHERTYPE_PPPOE_SESSION)
            return behind_pppoe(frame, caplen, type_off + 2, version);
        if (type != want)
            return nullptr;
        return ip_header_at(frame, caplen, type_off + 2, version);
    }
}

} // namespace

KOVA_API const void *KOVA_net_jump_to_layer(const void *frame, int from_layer, int to_layer)
{
    return jump(static_cast<const uint8_t *>(frame), LONG_MAX, from_layer, to_layer);
}

KOVA_API const void *KOVA_net_jump_to_layer_len(const void *frame, int caplen, int from_layer,
                                                int to_layer)
{
    return jump(static_cast<const uint8_t *>(frame), caplen, from_layer, to_layer);
}
