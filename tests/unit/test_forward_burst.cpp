// SPDX-License-Identifier: BSD-3-Clause
// Forwarding in bursts: what one batch's callbacks accept leaves in one
// sendmmsg per outgoing device, in order; a frame the kernel refuses is
// counted on its own and the rest goes on; a send of the host's own waits
// for nothing and overtakes nothing. And the plan by which the kernel cuts
// a TCP aggregate longer than the outgoing device's MTU.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "send_recorder.h"
#include "workers_fixture.h"

using namespace pio_test;

namespace {

// Holds worker 0 in the callback of frame 0 while frames 1..n are queued
// behind it, so that its next take is one batch of n.
void queue_behind_gate(int n, std::vector<unsigned char *> &frames, unsigned char dir = IO_DIR_UP)
{
    {
        std::lock_guard<std::mutex> g(rec().m);
        rec().gate_seq = 0;
        rec().gate_open = false;
        rec().in_gate = false;
    }
    for (int i = 0; i <= n; i++) {
        frames.push_back(make_frame((uint32_t)i, 60 + i));
        ASSERT_EQ(append(0, data_elem(frames.back(), 60 + i, (uint32_t)i, dir)), 0);
        if (i == 0) {
            ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.in_gate; }));
        }
    }
    open_gate();
}

} // namespace

// One batch, one burst; a transient EAGAIN is sent again, an ENOBUFS counts
// that frame alone; order kept; every copy released after its burst.
TEST(ForwardBurst, OneBatchLeavesAsOneBurstAndFailuresCountPerFrame)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        start_pool(1, TOPOLOGY_SERIAL_TWO_DEV);
        rec().verdict = 1;
        constexpr int N = 10;
        // Attempts: frame 0, then frames 1.. of the batch: frame 3 once
        // EAGAIN (sent again at once). Frame 5 ENOBUFS: as the kernel's,
        // the call returns the two sent before it and loses the error, so
        // the next call starts at frame 5, which fails first there: counted,
        // not sent again.
        recorder().script = {0, 0, 0, EAGAIN, 0, 0, ENOBUFS, ENOBUFS};
        std::vector<unsigned char *> frames;
        ASSERT_NO_FATAL_FAILURE(queue_behind_gate(N, frames));
        ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == (size_t)N + 1; }));
        std::lock_guard<std::mutex> g(recorder().m);
        ASSERT_GE(recorder().bursts.size(), 2u);
        EXPECT_EQ(recorder().bursts[0], 1u) << "frame 0 alone: nothing waits for more";
        EXPECT_EQ(recorder().bursts[1], (unsigned)N) << "the batch in one call";
        std::vector<int> sent;
        for (const recorded_send &s : recorder().sends) {
            sent.push_back((int)s.bytes.size() - 60);
            EXPECT_EQ(s.vnet, std::vector<uint8_t>(10, 0)) << "a plain frame's header is zero";
            EXPECT_EQ(sa_name(s.addr), "pio_down");
        }
        EXPECT_EQ(sent, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
        int err = 0;
        EXPECT_EQ(dl_io_get_forward_fail_num(0, IO_DIR_UP, &err), 1);
        EXPECT_EQ(err, ENOBUFS);
        EXPECT_EQ(dl_io_get_forward_fail_num(0, IO_DIR_DOWN, nullptr), 0);
        EXPECT_EQ(dl_io_get_forward_fail_num(1, IO_DIR_UP, nullptr), -1) << "no such worker";
        // Each copy was released after its burst had gone: none is freed
        // while the burst still points at it.
        auto ev = events_of({"send", "free"});
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front(), "send");
        size_t first_free_after_batch = 0;
        int sends_seen = 0;
        for (size_t i = 0; i < ev.size(); i++) {
            if (ev[i] == "send")
                sends_seen++;
            else if (sends_seen > 1 && first_free_after_batch == 0)
                first_free_after_batch = i;
        }
        EXPECT_EQ(recorder().attempts, N + 3) << "ten sent and three refusals";
        for (size_t i = first_free_after_batch; i < ev.size(); i++)
            EXPECT_EQ(ev[i], "free") << "a send after a free of the batch at " << i;
    });
    expect_clean_child(r);
}

// A frame the host sends itself from inside a callback leaves after what the
// worker accepted before it (the burst goes first) and before the frame of
// that callback, which is accepted when the callback returns.
TEST(ForwardBurst, TheHostsOwnSendLeavesAfterTheBurstBeforeIt)
{
    PIO_NEED_PACKET_SOCKET();
    static unsigned char own[60];
    auto r = run_in_child([] {
        start_pool(1, TOPOLOGY_SERIAL_TWO_DEV);
        rec().verdict = 1;
        memset(own, 0xee, sizeof own);
        // The callback of frame 3 sends a frame of its own.
        static int (*const cb)(const raw_pkt_t *, unsigned char, int) = [](const raw_pkt_t *p, unsigned char d,
                                                                           int t) {
            const int v = recording_cb(p, d, t);
            if (p->hd_hash == 3) {
                EXPECT_EQ(dl_forward_pkt(t, own, (int)sizeof own, IO_DIR_UP), (int)sizeof own);
            }
            return v;
        };
        dl_io_register_cb(cb);
        std::vector<unsigned char *> frames;
        ASSERT_NO_FATAL_FAILURE(queue_behind_gate(5, frames));
        ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == 6u; }));
        std::lock_guard<std::mutex> g(recorder().m);
        std::vector<int> order;
        for (const recorded_send &s : recorder().sends)
            order.push_back(s.data == own ? -1 : (int)s.bytes.size() - 60);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1, 3, 4, 5}));
    });
    expect_clean_child(r);
}

namespace {

// An Ethernet frame with an IPv4 or IPv6 TCP segment of payload bytes.
std::vector<unsigned char> tcp_aggregate(bool v6, size_t payload, uint8_t flags = 0x18, int tcp_opts = 12)
{
    const size_t ip_hl = v6 ? 40 : 20, tcp_hl = 20 + (size_t)tcp_opts;
    std::vector<unsigned char> f(14 + ip_hl + tcp_hl + payload + 4, 0xab); // 4 trailer bytes
    f[12] = v6 ? 0x86 : 0x08;
    f[13] = v6 ? 0xdd : 0x00;
    unsigned char *ip = f.data() + 14;
    memset(ip, 0, ip_hl);
    if (v6) {
        ip[0] = 0x60;
        const uint16_t plen = htons((uint16_t)(tcp_hl + payload));
        memcpy(ip + 4, &plen, 2);
        ip[6] = 6;
        ip[7] = 64;
        for (int i = 0; i < 16; i++)
            ip[8 + i] = (unsigned char)(i + 1), ip[24 + i] = (unsigned char)(0x40 + i);
    } else {
        ip[0] = 0x45;
        const uint16_t tot = htons((uint16_t)(ip_hl + tcp_hl + payload));
        memcpy(ip + 2, &tot, 2);
        ip[6] = 0x40; // DF
        ip[8] = 64;
        ip[9] = 6;
        const unsigned char s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
        memcpy(ip + 12, s, 4);
        memcpy(ip + 16, d, 4);
    }
    unsigned char *tcp = ip + ip_hl;
    memset(tcp, 0, tcp_hl);
    tcp[12] = (unsigned char)((tcp_hl / 4) << 4);
    tcp[13] = flags;
    return f;
}

uint16_t pseudo_sum(const std::vector<unsigned char> &f, bool v6)
{
    const unsigned char *ip = f.data() + 14;
    uint64_t sum = 6;
    size_t l4;
    if (v6) {
        for (int i = 8; i < 40; i += 2)
            sum += (uint16_t)(ip[i] << 8 | ip[i + 1]);
        l4 = (size_t)(ip[4] << 8 | ip[5]);
    } else {
        for (int i = 12; i < 20; i += 2)
            sum += (uint16_t)(ip[i] << 8 | ip[i + 1]);
        l4 = (size_t)(ip[2] << 8 | ip[3]) - 20;
    }
    sum += l4;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

} // namespace

// The cut the kernel is asked for: segment size from the outgoing MTU and
// the headers, the checksum to finish from the TCP header on, the field
// holding the pseudo-header sum; the trailer is left out. Frames that are no
// TCP aggregate it can cut are told apart by why.
TEST(ForwardBurst, AggregatePlanForTheKernelsSegmentation)
{
    struct row {
        const char *what;
        bool v6;
        int mtu;
        uint8_t flags;
        uint16_t want_mss;
        uint8_t want_type;
    } rows[] = {
        {"IPv4, timestamps, MTU 1500", false, 1500, 0x18, 1448, PIO_VNET_GSO_TCPV4},
        {"IPv6, timestamps, MTU 1500", true, 1500, 0x18, 1428, PIO_VNET_GSO_TCPV6},
        {"IPv4, MTU 9000", false, 9000, 0x10, 8948, PIO_VNET_GSO_TCPV4},
        {"IPv4 with CWR", false, 1500, 0x90, 1448, PIO_VNET_GSO_TCPV4 | PIO_VNET_GSO_ECN},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto f = tcp_aggregate(r.v6, 60000, r.flags);
        pio_vnet_hdr_t vh;
        const pio_gso_plan_t p = pio_gso_plan(f.data(), f.size(), r.mtu, &vh);
        ASSERT_EQ(p.verdict, PIO_GSO_CUT);
        const size_t hdrs = 14 + (r.v6 ? 40u : 20u) + 32;
        EXPECT_EQ(p.len, f.size() - 4) << "the trailer is no part of the datagram";
        EXPECT_EQ(vh.gso_size, r.want_mss);
        EXPECT_EQ(vh.gso_type, r.want_type);
        EXPECT_EQ(vh.hdr_len, hdrs);
        EXPECT_EQ(vh.flags, PIO_VNET_NEEDS_CSUM);
        EXPECT_EQ(vh.csum_start, hdrs - 32);
        EXPECT_EQ(vh.csum_offset, 16);
        const unsigned char *csum = f.data() + hdrs - 32 + 16;
        EXPECT_EQ((uint16_t)(csum[0] << 8 | csum[1]), pseudo_sum(f, r.v6));
    }

    auto udp = tcp_aggregate(false, 3000);
    udp[14 + 9] = 17;
    auto frag = tcp_aggregate(false, 3000);
    frag[14 + 6] = 0x20; // more fragments
    auto v6_ext = tcp_aggregate(true, 3000);
    v6_ext[14 + 6] = 0; // hop-by-hop first
    auto tagged = tcp_aggregate(false, 3000);
    tagged[12] = 0x81, tagged[13] = 0x00;
    auto short_ip = tcp_aggregate(false, 3000);
    short_ip[14 + 2] = 0xff, short_ip[14 + 3] = 0xff; // claims more than the frame holds
    struct bad {
        const char *what;
        std::vector<unsigned char> *f;
        pio_gso_verdict_t want;
    } bads[] = {
        {"UDP", &udp, PIO_GSO_NOT_TCP},
        {"a fragment", &frag, PIO_GSO_UNSUPPORTED},
        {"IPv6 extension header", &v6_ext, PIO_GSO_UNSUPPORTED},
        {"VLAN tag", &tagged, PIO_GSO_UNSUPPORTED},
        {"total length beyond the frame", &short_ip, PIO_GSO_NOT_TCP},
    };
    for (const bad &b : bads) {
        SCOPED_TRACE(b.what);
        pio_vnet_hdr_t vh;
        EXPECT_EQ(pio_gso_plan(b.f->data(), b.f->size(), 1500, &vh).verdict, b.want);
    }
}
