// SPDX-License-Identifier: BSD-3-Clause
// The flow dispatcher over hand-built frames, with the host's real layer
// locator. Every frame is handed over in a heap block of exactly its length,
// so that the address sanitizer catches any read past the captured bytes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "pcap_module.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint16_t ETH_IPV4 = 0x0800, ETH_IPV6 = 0x86dd, ETH_ARP = 0x0806, ETH_LLDP = 0x88cc;
constexpr uint16_t TAG_8021Q = 0x8100, TAG_8021AD = 0x88a8;

void put16(bytes &f, uint16_t v)
{
    f.push_back((uint8_t)(v >> 8));
    f.push_back((uint8_t)v);
}

// Ethernet header with the given tags (outer first), ending in ethertype.
bytes ethernet(uint16_t ethertype, std::initializer_list<uint16_t> tags = {})
{
    bytes f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
    uint16_t vid = 100;
    for (uint16_t tpid : tags) {
        put16(f, tpid);
        put16(f, vid++);
    }
    put16(f, ethertype);
    return f;
}

// 8 bytes of transport header: ports for TCP/UDP, anything for the rest.
void transport(bytes &f, uint8_t proto, uint16_t sport, uint16_t dport)
{
    put16(f, sport);
    put16(f, dport);
    for (int i = 0; i < (proto == 6 ? 16 : 4); i++)
        f.push_back(0);
}

bytes ipv4(std::initializer_list<uint8_t> src, std::initializer_list<uint8_t> dst, uint8_t proto = 6,
           uint16_t sport = 40000, uint16_t dport = 80, std::initializer_list<uint16_t> tags = {})
{
    bytes f = ethernet(ETH_IPV4, tags);
    bytes ip = {0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, proto, 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), src);
    f.insert(f.end(), dst);
    transport(f, proto, sport, dport);
    return f;
}

// IPv6 address: a 2-byte prefix, zeros, then the last four bytes given.
bytes ipv6(uint16_t src_prefix, std::initializer_list<uint8_t> src_tail, uint16_t dst_prefix,
           std::initializer_list<uint8_t> dst_tail, std::initializer_list<uint16_t> tags = {})
{
    bytes f = ethernet(ETH_IPV6, tags);
    bytes ip = {0x60, 0, 0, 0, 0, 8, 17, 64};
    f.insert(f.end(), ip.begin(), ip.end());
    for (auto [prefix, tail] : {std::pair{src_prefix, src_tail}, std::pair{dst_prefix, dst_tail}}) {
        put16(f, prefix);
        f.insert(f.end(), 10, 0);
        f.insert(f.end(), tail);
    }
    transport(f, 17, 5353, 5353);
    return f;
}

bytes cut(bytes f, size_t len)
{
    f.resize(len);
    return f;
}

// The dispatcher on an exactly-sized heap copy of the frame.
unsigned dispatch(const bytes &f)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[f.size()]);
    memcpy(copy.get(), f.data(), f.size());
    return __pcap_dispatch_thread(copy.get(), (uint32_t)f.size());
}

struct scope_settings {
    int workers = g_pcap_work_thread_num;
    uint32_t seed = dispatch_thread_rnd_num;
    ~scope_settings()
    {
        dl_io_set_work_thread_num(workers);
        dispatch_thread_rnd_num = seed;
    }
};

const uint32_t SEEDS[] = {0, 1, 12345, 0x7fffffff};
const int COUNTS[] = {1, 2, 3, 4, 7, 64, 128};

TEST(Dispatch, RotateTakesShiftModulo32)
{
    struct { uint32_t word, shift, expect; } cases[] = {
        {0x80000001, 0, 0x80000001}, {0x80000001, 1, 0x00000003}, {0x12345678, 8, 0x34567812},
        {0x12345678, 32, 0x12345678}, {0x12345678, 36, 0x23456781}, {0xf0000000, 31, 0x78000000},
    };
    for (auto &c : cases)
        EXPECT_EQ(__rol32(c.word, c.shift), c.expect) << c.word << " " << c.shift;
}

TEST(Dispatch, WorkedExample)
{
    scope_settings keep;
    EXPECT_EQ(pcap_dispatch_hash(0x0200000A, 0x0100000A, 0), 0x91FE5392u);
    ASSERT_EQ(dl_io_set_work_thread_num(4), 0);
    dispatch_thread_rnd_num = 0;
    EXPECT_EQ(dispatch(ipv4({10, 0, 0, 1}, {10, 0, 0, 2})), 2u);
    EXPECT_EQ(dispatch(ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, 6, 80, 40000)), 2u);
}

// Frames whose worker follows from an address pair: a is the larger address
// by bytes (the source on a tie), both as loaded words on this little-endian
// machine.
TEST(Dispatch, WorkerFollowsOrderedAddressPair)
{
    struct row {
        const char *what;
        bytes frame;
        uint32_t a, b;
    } rows[] = {
        {"10.0.0.1 -> 10.0.0.2", ipv4({10, 0, 0, 1}, {10, 0, 0, 2}), 0x0200000A, 0x0100000A},
        {"reply", ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, 6, 80, 40000), 0x0200000A, 0x0100000A},
        {"other ports", ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, 1, 2), 0x0200000A, 0x0100000A},
        {"udp", ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, 17, 53, 53), 0x0200000A, 0x0100000A},
        {"icmp", ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 1, 0x0800, 0), 0x0200000A, 0x0100000A},
        {"one 802.1Q tag", ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, 40000, 80, {TAG_8021Q}), 0x0200000A,
         0x0100000A},
        {"802.1ad + 802.1Q", ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, 6, 80, 40000, {TAG_8021AD, TAG_8021Q}),
         0x0200000A, 0x0100000A},
        // Bytes, not words, decide: 10.0.0.0 loads as 0x0000000A < 0xFFFFFF09.
        {"9.255.255.255 -> 10.0.0.0", ipv4({9, 255, 255, 255}, {10, 0, 0, 0}), 0x0000000A, 0xFFFFFF09},
        {"10.0.0.0 -> 9.255.255.255", ipv4({10, 0, 0, 0}, {9, 255, 255, 255}), 0x0000000A, 0xFFFFFF09},
        {"last byte decides", ipv4({192, 168, 1, 7}, {192, 168, 1, 200}), 0xC801A8C0, 0x0701A8C0},
        {"equal addresses", ipv4({172, 16, 5, 9}, {172, 16, 5, 9}), 0x090510AC, 0x090510AC},
        {"header ends at dst", cut(ipv4({10, 0, 0, 1}, {10, 0, 0, 2}), 14 + 20), 0x0200000A, 0x0100000A},
        {"full-size frame", [] {
             bytes f = ipv4({10, 0, 0, 1}, {10, 0, 0, 2});
             f.resize(1514, 0x5a);
             return f;
         }(),
         0x0200000A, 0x0100000A},
        // IPv6: only the last four bytes of each address count.
        {"fe80::1 -> fe80::2", ipv6(0xfe80, {0, 0, 0, 1}, 0xfe80, {0, 0, 0, 2}), 0x02000000, 0x01000000},
        {"fd00::2 -> fd00::1", ipv6(0xfd00, {0, 0, 0, 2}, 0xfd00, {0, 0, 0, 1}), 0x02000000, 0x01000000},
        {"fd00::1 -> 2001::2 tagged", ipv6(0xfd00, {0, 0, 0, 1}, 0x2001, {0, 0, 0, 2}, {TAG_8021Q}),
         0x02000000, 0x01000000},
        {"v6 tail bytes order", ipv6(0xfe80, {1, 0, 0, 0}, 0xfe80, {0, 255, 255, 255}), 0x00000001,
         0xFFFFFF00},
        {"v6 header ends at dst", cut(ipv6(0xfe80, {0, 0, 0, 1}, 0xfe80, {0, 0, 0, 2}), 14 + 40),
         0x02000000, 0x01000000},
        {"v6 behind 8 tags", ipv6(0xfe80, {0, 0, 0, 1}, 0xfe80, {0, 0, 0, 2},
                                  {TAG_8021AD, TAG_8021Q, TAG_8021Q, TAG_8021Q, TAG_8021Q, TAG_8021Q, TAG_8021Q, TAG_8021Q}),
         0x02000000, 0x01000000},
    };
    scope_settings keep;
    for (auto &r : rows) {
        for (uint32_t seed : SEEDS) {
            for (int n : COUNTS) {
                dispatch_thread_rnd_num = seed;
                ASSERT_EQ(dl_io_set_work_thread_num(n), 0);
                EXPECT_EQ(dispatch(r.frame), pcap_dispatch_hash(r.a, r.b, seed) % (unsigned)n)
                    << r.what << " seed " << seed << " workers " << n;
            }
        }
    }
}

// Frames without IP, and frames whose address bytes were not all captured,
// go to worker 0 without a read past their end.
TEST(Dispatch, NoAddressPairGoesToWorkerZero)
{
    bytes v4 = ipv4({10, 0, 0, 1}, {10, 0, 0, 2});
    bytes v4tag = ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, 40000, 80, {TAG_8021Q});
    bytes v6 = ipv6(0xfe80, {0, 0, 0, 1}, 0xfe80, {0, 0, 0, 2});
    bytes arp = ethernet(ETH_ARP);
    arp.insert(arp.end(), 28, 0x11);
    bytes lldp = ethernet(ETH_LLDP);
    lldp.insert(lldp.end(), 40, 0x22);
    struct row {
        const char *what;
        bytes frame;
    } rows[] = {
        {"arp", arp},
        {"lldp", lldp},
        {"tagged arp", [] {
             bytes f = ethernet(ETH_ARP, {TAG_8021Q});
             f.insert(f.end(), 28, 0x11);
             return f;
         }()},
        {"v4 15 bytes", cut(v4, 15)},
        {"v4 before src", cut(v4, 14 + 12)},
        {"v4 inside src", cut(v4, 14 + 14)},
        {"v4 inside dst", cut(v4, 14 + 19)},
        {"tagged v4 15 bytes", cut(v4tag, 15)},
        {"tagged v4 at ethertype", cut(v4tag, 17)},
        {"tagged v4 inside dst", cut(v4tag, 18 + 19)},
        {"v6 15 bytes", cut(v6, 15)},
        {"v6 before src tail", cut(v6, 14 + 20)},
        {"v6 between addresses", cut(v6, 14 + 24)},
        {"v6 inside dst tail", cut(v6, 14 + 39)},
    };
    scope_settings keep;
    for (auto &r : rows) {
        for (uint32_t seed : SEEDS) {
            for (int n : COUNTS) {
                dispatch_thread_rnd_num = seed;
                ASSERT_EQ(dl_io_set_work_thread_num(n), 0);
                EXPECT_EQ(dispatch(r.frame), 0u) << r.what << " seed " << seed << " workers " << n;
            }
        }
    }
}

// One worker takes everything; a count below 1 is refused and leaves the
// one worker in place.
TEST(Dispatch, OneWorkerOrNoneTakesEverything)
{
    scope_settings keep;
    for (int n : {1, 0, -5}) {
        EXPECT_EQ(dl_io_set_work_thread_num(n), n == 1 ? 0 : -1);
        EXPECT_EQ(g_pcap_work_thread_num, 1);
        for (uint32_t seed : SEEDS) {
            dispatch_thread_rnd_num = seed;
            for (int last = 0; last < 256; last++) {
                uint8_t l = (uint8_t)last;
                EXPECT_EQ(dispatch(ipv4({10, 1, 2, l}, {192, 0, 2, (uint8_t)(255 - l)})), 0u);
                EXPECT_EQ(dispatch(ipv6(0x2001, {0, 0, 1, l}, 0xfe80, {l, 0, 0, 1})), 0u);
            }
        }
    }
}

// Many pairs over several workers: the spread reaches every worker, so the
// worker choice is not stuck on a few values.
TEST(Dispatch, PairsSpreadOverWorkers)
{
    scope_settings keep;
    ASSERT_EQ(dl_io_set_work_thread_num(8), 0);
    dispatch_thread_rnd_num = 7;
    int hits[8] = {};
    for (int i = 0; i < 4096; i++)
        hits[dispatch(ipv4({10, 0, (uint8_t)(i >> 8), (uint8_t)i}, {10, 255, 0, 1}))]++;
    for (int w = 0; w < 8; w++)
        EXPECT_GT(hits[w], 4096 / 8 / 2) << "worker " << w;
}

} // namespace
