// SPDX-License-Identifier: BSD-3-Clause
// Flow dispatch: picks the worker for a captured frame from its IP address
// pair, symmetric in the two addresses so that both directions of a
// conversation meet on one worker. Runs on the capture threads, once per
// frame: no allocation, no lock, no shared writes.
#include <arpa/inet.h>
#include <string.h>

#include "pio_capture.h"
#include "stream_inc/stream_base.h"

// Drawn once by dl_io_init before any capture thread exists, never changed
// afterwards; the capture threads only read it.
constinit uint32_t dispatch_thread_rnd_num = 0;

namespace {

constexpr uint32_t IPV4_SRC_OFF = 12;
constexpr uint32_t IPV4_DST_OFF = 16;
constexpr uint32_t IPV4_ADDR_END = 20;
// Only the last four bytes of each IPv6 address take part.
constexpr uint32_t IPV6_SRC_OFF = 20;
constexpr uint32_t IPV6_DST_OFF = 36;
constexpr uint32_t IPV6_ADDR_END = 40;

// The host's locator trusts a frame to hold the headers it announces, so it
// never sees the captured bytes themselves: it walks a copy of the frame's
// head, zero-filled behind the captured bytes (a zero EtherType ends any
// walk). The window holds an Ethernet header, 18 VLAN tags and an IPv6 header
// with room to spare; a header that starts beyond it counts as not captured.
constexpr uint32_t LOCATOR_WINDOW = 128;
constexpr uint32_t LOCATOR_SLACK = 64; // zeros behind the window

struct frame_head {
    alignas(64) unsigned char bytes[LOCATOR_WINDOW + LOCATOR_SLACK];
    uint32_t len;    // captured bytes copied in
    uint32_t caplen; // captured bytes of the frame
};

// This runs once per frame, and most frames are shorter than the window: a
// copy of variable length compiles to a string move or a loop that cost more
// than the rest of the dispatch. Two moves of fixed size instead, the second
// ending at the last captured byte (they overlap where the length is not a
// multiple): only captured bytes are read.
template <size_t N>
inline void copy_span(unsigned char *dst, const unsigned char *src, uint32_t n)
{
    memcpy(dst, src, N);
    memcpy(dst + n - N, src + n - N, N);
}

void copy_head(frame_head *head, const unsigned char *data, uint32_t caplen)
{
    static_assert(LOCATOR_WINDOW == 128, "the copy covers 16 to 128 bytes in two moves");
    const uint32_t n = caplen < LOCATOR_WINDOW ? caplen : LOCATOR_WINDOW;
    head->caplen = caplen;
    head->len = n;
    if (n >= 64)
        copy_span<64>(head->bytes, data, n);
    else if (n >= 32)
        copy_span<32>(head->bytes, data, n);
    else if (n >= 16)
        copy_span<16>(head->bytes, data, n);
    else
        for (uint32_t i = 0; i < n; i++)
            head->bytes[i] = data[i];
    // A walk ends at the first zero EtherType: it reads no further into the
    // buffer than a header's length past the zeros.
    memset(head->bytes + n, 0, LOCATOR_SLACK);
}

// The header of to_layer that the locator finds in the frame, or NULL.
// *addrs_captured tells whether the header starts inside the copied bytes (so
// that the locator judged real bytes) and its first addr_end bytes, which
// hold both addresses, lie inside the captured ones; the result points into
// data.
const unsigned char *l3_header(const frame_head *head, const unsigned char *data, int to_layer,
                               uint32_t addr_end, bool *addrs_captured)
{
    auto *hdr = static_cast<const unsigned char *>(KOVA_net_jump_to_layer(head->bytes, ADDR_TYPE_MAC, to_layer));
    if (hdr == nullptr)
        return nullptr;
    // A locator may answer with any pointer: only one into the copy counts.
    if (hdr < head->bytes || hdr >= head->bytes + sizeof head->bytes) {
        *addrs_captured = false;
        return data;
    }
    size_t off = (size_t)(hdr - head->bytes);
    *addrs_captured = off < head->len && head->caplen - off >= addr_end;
    return data + off;
}

inline uint32_t rol32(uint32_t word, uint32_t shift)
{
    shift &= 31;
    return (word << shift) | (word >> ((32 - shift) & 31));
}

// The final mix of lookup3, inlined into the per-frame path.
inline uint32_t final_mix(uint32_t a, uint32_t b, uint32_t c)
{
    c ^= b;
    c -= rol32(b, 14);
    a ^= c;
    a -= rol32(c, 11);
    b ^= a;
    b -= rol32(a, 25);
    c ^= b;
    c -= rol32(b, 16);
    a ^= c;
    a -= rol32(c, 4);
    b ^= a;
    b -= rol32(a, 14);
    c ^= b;
    c -= rol32(b, 24);
    return c;
}

// x % n without a division (Lemire's remainder by multiplication, exact for
// every 32-bit x and n from 1 to 128): the division was a tenth of the
// dispatch. One multiplier per worker count, made at compile time.
struct worker_multipliers {
    uint64_t m[PIO_MAX_WORKERS + 1] = {};
    constexpr worker_multipliers()
    {
        for (uint32_t n = 1; n <= PIO_MAX_WORKERS; n++)
            m[n] = UINT64_MAX / n + 1; // 0 for n = 1, which makes every x 0
    }
};
constexpr worker_multipliers multipliers;

inline uint32_t mod_workers(uint32_t x)
{
    const uint32_t n = (uint32_t)g_pcap_work_thread_num;
    const uint64_t low = multipliers.m[n] * x;
    return (uint32_t)(((__uint128_t)low * n) >> 64);
}

// Orders the pair by its bytes (network order), then mixes the words as
// loaded: the larger address in a, the source on a tie.
uint32_t pair_mix(const unsigned char *src, const unsigned char *dst)
{
    uint32_t s, d;
    memcpy(&s, src, 4);
    memcpy(&d, dst, 4);
    uint32_t a = s, b = d;
    // Byte order compared as numbers: the words read in network order.
    if (ntohl(s) < ntohl(d)) {
        a = d;
        b = s;
    }
    return final_mix(a, b, dispatch_thread_rnd_num);
}

// The frame's dispatch value in *h, or false for a frame without IP (or
// whose addresses were not captured): worker 0. IPv4 first; the locator
// follows the frame's own EtherType, so a cut-short IPv4 header would not
// turn out to be IPv6 either.
inline bool dispatch_value(const unsigned char *data, uint32_t caplen, uint32_t *h)
{
    frame_head head;
    copy_head(&head, data, caplen);
    bool whole = false;
    if (auto *ip4 = l3_header(&head, data, __ADDR_TYPE_IP_PAIR_V4, IPV4_ADDR_END, &whole)) {
        if (whole)
            *h = pair_mix(ip4 + IPV4_SRC_OFF, ip4 + IPV4_DST_OFF);
        return whole;
    }
    if (auto *ip6 = l3_header(&head, data, __ADDR_TYPE_IP_PAIR_V6, IPV6_ADDR_END, &whole)) {
        if (whole)
            *h = pair_mix(ip6 + IPV6_SRC_OFF, ip6 + IPV6_DST_OFF);
        return whole;
    }
    return false;
}

} // namespace

uint32_t __rol32(uint32_t word, uint32_t shift) { return rol32(word, shift); }

// The final mix of lookup3.
uint32_t pcap_dispatch_hash(uint32_t a, uint32_t b, uint32_t c) { return final_mix(a, b, c); }

unsigned int __pcap_dispatch_thread(const unsigned char *data, uint32_t caplen)
{
    uint32_t h;
    // 1 to 128 workers: the setter refuses anything else, and the pool's
    // creation checks it once.
    return dispatch_value(data, caplen, &h) ? mod_workers(h) : 0;
}

bool pio_dispatch_value(const unsigned char *data, uint32_t caplen, uint32_t *h)
{
    return dispatch_value(data, caplen, h);
}
