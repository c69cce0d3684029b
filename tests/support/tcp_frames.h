// SPDX-License-Identifier: BSD-3-Clause
// Ethernet/IPv4/TCP frames built by tests and benchmarks, and a few readers
// of the fields that segmentation rewrites.
#ifndef TESTS_TCP_FRAMES_H
#define TESTS_TCP_FRAMES_H

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

namespace pio_test {

struct tcp_frame_shape {
    int ip_hl = 20;              // bytes, a multiple of 4
    int tcp_hl = 20;             // bytes, a multiple of 4
    int payload = 0;             // TCP payload bytes covered by the IP total length
    int trailer = 0;             // bytes after the IP datagram (pad, trailer)
    uint32_t seq = 1000;
    uint16_t ether_type = 0x0800;
    uint8_t proto = 6;
    int ip_len = -1;             // total length to claim; -1: the true one
    uint8_t flags = 0x18;        // PSH|ACK
};

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}
inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }

// Payload byte i: a pattern that a shifted or repeated piece would break.
inline uint8_t payload_byte(int i) { return (uint8_t)(i * 7 + i / 251 + 3); }

// Options are NOPs (kind 1 in both IP and TCP), so any length reads as valid.
inline std::vector<uint8_t> build_tcp_frame(const tcp_frame_shape &s)
{
    const int hdr = 14 + s.ip_hl + s.tcp_hl;
    std::vector<uint8_t> f((size_t)(hdr + s.payload + s.trailer), 0);
    uint8_t *eth = f.data();
    const uint8_t dst[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(eth, dst, 6);
    memcpy(eth + 6, src, 6);
    put16(eth + 12, s.ether_type);
    uint8_t *ip = eth + 14;
    ip[0] = (uint8_t)(0x40 | ((s.ip_hl / 4) & 0x0f));
    ip[1] = 0x10;
    put16(ip + 2, (uint16_t)(s.ip_len >= 0 ? s.ip_len : s.ip_hl + s.tcp_hl + s.payload));
    put16(ip + 4, 0x4242);
    put16(ip + 6, 0x4000); // DF
    ip[8] = 64;
    ip[9] = s.proto;
    const uint8_t saddr[4] = {10, 1, 0, 1}, daddr[4] = {10, 1, 0, 2};
    memcpy(ip + 12, saddr, 4);
    memcpy(ip + 16, daddr, 4);
    for (int i = 20; i < s.ip_hl; i++)
        ip[i] = 1;
    uint8_t *tcp = ip + s.ip_hl;
    put16(tcp, 40000);
    put16(tcp + 2, 5001);
    put32(tcp + 4, s.seq);
    put32(tcp + 8, 0x11223344);
    tcp[12] = (uint8_t)(((s.tcp_hl / 4) & 0x0f) << 4);
    tcp[13] = s.flags;
    put16(tcp + 14, 65535);
    for (int i = 20; i < s.tcp_hl; i++)
        tcp[i] = 1;
    for (int i = 0; i < s.payload; i++)
        f[(size_t)(hdr + i)] = payload_byte(i);
    for (int i = 0; i < s.trailer; i++)
        f[(size_t)(hdr + s.payload + i)] = 0xee;
    return f;
}

// A heap copy of exactly the frame's size, so that the address sanitizer
// sees any read past its end.
inline std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t> &f)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[f.size()]);
    memcpy(p.get(), f.data(), f.size());
    return p;
}

} // namespace pio_test

#endif
