// The layer locator: from an Ethernet frame to its IPv4 or IPv6 header,
// through any number (up to a sane limit) of 802.1Q / 802.1ad tags.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "net/kova_net.h"
#include "stream_inc/stream_base.h"

#define KOVA_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int VLAN_TAG_LEN = 4;
constexpr int MAX_VLAN_TAGS = 8;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr uint16_t ETHERTYPE_8021Q = 0x8100;
constexpr uint16_t ETHERTYPE_8021AD = 0x88a8;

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
        uint16_t type = (uint16_t)(frame[type_off] << 8 | frame[type_off + 1]);
        if (type == ETHERTYPE_8021Q || type == ETHERTYPE_8021AD) {
            if (tags == MAX_VLAN_TAGS)
                return nullptr;
            type_off += VLAN_TAG_LEN;
            continue;
        }
        if (type != want)
            return nullptr;
        long l3 = type_off + 2;
        if (l3 >= caplen)
            return nullptr;
        if ((frame[l3] >> 4) != version)
            return nullptr;
        return frame + l3;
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
