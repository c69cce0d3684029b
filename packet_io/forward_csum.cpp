// SPDX-License-Identifier: BSD-3-Clause
// Checksums left to the device. A sending stack that offloads its TCP or UDP
// checksum (the default on veth and tap devices) hands the frame on with the
// field holding only the folded sum of the pseudo-header; the device or the
// receiving stack was to finish it. A frame read from a packet socket and
// sent again through another one goes out unfinished, and the receiver drops
// it as corrupt. Before a worker forwards a frame, it completes such a field.
//
// The kernel's mark for these frames does not reach us through libpcap, so a
// frame is judged by its field alone: it is completed only when the field
// equals the pseudo-header sum of its own addresses, protocol and length and
// the checksum does not already verify. A correct frame, a corrupt one and
// anything the parser does not follow whole leave untouched.
#include <string.h>

#include "pio_workers.h"

namespace {

constexpr int IPPROTO_TCP_ = 6;
constexpr int IPPROTO_UDP_ = 17;
constexpr int TCP_CSUM_OFF = 16;
constexpr int UDP_CSUM_OFF = 6;
// Extension headers walked to reach TCP or UDP in IPv6; fragments and routing
// headers are not (a routing header changes the pseudo-header's destination).
constexpr uint8_t IP6_HOP_BY_HOP = 0, IP6_DEST_OPTS = 60;
constexpr int IP6_MAX_EXT = 8;
constexpr int MAX_VLAN_TAGS = 2;

uint16_t be16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// RFC 1071: the one's-complement sum of big-endian 16-bit words, odd byte
// padded with zero, unfolded (a frame is far too short to overflow 64 bits).
uint64_t sum_words(uint64_t sum, const unsigned char *p, size_t len)
{
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += be16(p + i);
    if (i < len)
        sum += (uint64_t)p[i] << 8;
    return sum;
}

uint16_t fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

struct l4_view {
    unsigned char *seg;   // TCP or UDP header
    size_t len;           // header and payload, as the IP header counts them
    int proto;
    uint64_t pseudo;      // unfolded pseudo-header sum
};

// The L3 header behind the Ethernet header and up to two VLAN tags.
bool find_l3(unsigned char *frame, size_t len, uint16_t *ether_type, size_t *off)
{
    size_t o = 12;
    for (int tags = 0;; tags++) {
        if (o + 2 > len)
            return false;
        uint16_t et = be16(frame + o);
        if ((et == 0x8100 || et == 0x88a8) && tags < MAX_VLAN_TAGS) {
            o += 4;
            continue;
        }
        *ether_type = et;
        *off = o + 2;
        return true;
    }
}

bool view_ipv4(unsigned char *ip, size_t avail, l4_view *v)
{
    if (avail < 20 || (ip[0] >> 4) != 4)
        return false;
    const size_t ihl = (size_t)(ip[0] & 0x0f) * 4;
    const size_t total = be16(ip + 2);
    // A fragment's checksum covers the whole datagram, never one piece.
    if (ihl < 20 || total < ihl || total > avail || (be16(ip + 6) & 0x3fff) != 0)
        return false;
    v->proto = ip[9];
    v->seg = ip + ihl;
    v->len = total - ihl;
    v->pseudo = sum_words(0, ip + 12, 8) + (uint64_t)v->proto + v->len;
    return true;
}

bool view_ipv6(unsigned char *ip, size_t avail, l4_view *v)
{
    if (avail < 40 || (ip[0] >> 4) != 6)
        return false;
    const size_t payload = be16(ip + 4);
    if (payload == 0 || 40 + payload > avail) // 0: a jumbogram
        return false;
    uint8_t next = ip[6];
    size_t off = 40;
    for (int i = 0; i < IP6_MAX_EXT && (next == IP6_HOP_BY_HOP || next == IP6_DEST_OPTS); i++) {
        if (off + 8 > 40 + payload)
            return false;
        const size_t ext = ((size_t)ip[off + 1] + 1) * 8;
        next = ip[off];
        off += ext;
    }
    if (off > 40 + payload)
        return false;
    v->proto = next;
    v->seg = ip + off;
    v->len = 40 + payload - off;
    const uint64_t len32 = v->len;
    v->pseudo = sum_words(0, ip + 8, 32) + (len32 >> 16) + (len32 & 0xffff) + (uint64_t)v->proto;
    return true;
}

} // namespace

bool pio_forward_csum_complete(unsigned char *frame, size_t len)
{
    uint16_t et;
    size_t l3;
    if (frame == nullptr || !find_l3(frame, len, &et, &l3))
        return false;
    l4_view v;
    if (!(et == 0x0800 ? view_ipv4(frame + l3, len - l3, &v) : et == 0x86dd && view_ipv6(frame + l3, len - l3, &v)))
        return false;

    size_t csum_off;
    if (v.proto == IPPROTO_TCP_ && v.len >= 20)
        csum_off = TCP_CSUM_OFF;
    else if (v.proto == IPPROTO_UDP_ && v.len >= 8)
        csum_off = UDP_CSUM_OFF;
    else
        return false;

    unsigned char *field = v.seg + csum_off;
    const uint16_t unfinished = fold(v.pseudo);
    if (be16(field) != unfinished)
        return false;
    // A field that already verifies is right, whatever value it has.
    if (fold(sum_words(v.pseudo, v.seg, v.len)) == 0xffff)
        return false;

    field[0] = field[1] = 0;
    uint16_t csum = (uint16_t)~fold(sum_words(v.pseudo, v.seg, v.len));
    // In UDP a zero field means "no checksum": the same sum is sent as 0xffff.
    if (csum == 0 && v.proto == IPPROTO_UDP_)
        csum = 0xffff;
    field[0] = (unsigned char)(csum >> 8);
    field[1] = (unsigned char)csum;
    return true;
}
