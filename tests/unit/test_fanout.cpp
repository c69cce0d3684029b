// SPDX-License-Identifier: BSD-3-Clause
// The fanout program in the kernel, frame by frame: sockets of a fanout
// group on a veth device, the program for a seed, a worker count and a
// socket count, and frames of many address pairs behind every encapsulation
// the reference locator walks (and some it refuses), each direction
// encapsulated its own way. Every frame must reach the socket of its
// dispatched worker modulo the sockets, exactly once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "live_devices.h"
#include "netns.h"
#include "pcap_module.h"

using namespace pio_test;

namespace {

enum class carried { v4, v6, mpls, pppoe, arp, length_field };

struct encap {
    std::vector<uint16_t> tags; // outermost first
    carried what = carried::v4;
    int labels = 0;        // MPLS labels
    bool bottom = true;    // the last label has its bottom bit
    int mpls_version = 4;  // the nibble behind the labels
    uint16_t ppp = 0x0021; // PPPoE's protocol
    uint8_t session_vt = 0x11;
    int ip_version = -1; // the IP header's own nibble; -1: the one it should have
    size_t cut = 0;      // the frame cut to this many bytes; 0: whole
    const char *name = "";
};

std::vector<encap> encapsulations()
{
    std::vector<encap> e;
    auto add = [&](encap x) { e.push_back(x); };
    // Plain and tagged IPv4 and IPv6, 0 to 9 tags of both kinds (a ninth
    // tag is one too many for the locator).
    for (int n = 0; n <= 9; n++)
        for (carried c : {carried::v4, carried::v6}) {
            encap x;
            for (int i = 0; i < n; i++)
                x.tags.push_back(i % 3 == 0 ? 0x88a8 : 0x8100);
            x.what = c;
            x.name = "tags";
            add(x);
        }
    // MPLS stacks of 1 to 9 labels, IPv4 and IPv6 behind, a stack without a
    // bottom, an unknown nibble behind; and behind tags.
    for (int n = 1; n <= 9; n++)
        for (int v : {4, 6}) {
            encap x;
            x.what = carried::mpls;
            x.labels = n;
            x.mpls_version = v;
            x.name = "mpls";
            add(x);
        }
    for (int t : {1, 2, 7}) {
        encap x;
        x.tags.assign((size_t)t, 0x8100);
        x.what = carried::mpls;
        x.labels = 3;
        x.mpls_version = t % 2 ? 6 : 4;
        x.name = "tags+mpls";
        add(x);
    }
    {
        encap x;
        x.what = carried::mpls;
        x.labels = 4;
        x.bottom = false;
        x.name = "mpls no bottom";
        add(x);
        x.bottom = true;
        x.mpls_version = 5;
        x.name = "mpls nibble 5";
        add(x);
    }
    // PPPoE sessions carrying IPv4 and IPv6, behind tags, and some that are not IP.
    for (uint16_t ppp : {0x0021, 0x0057, 0xc021})
        for (int t : {0, 1, 3}) {
            encap x;
            x.tags.assign((size_t)t, 0x8100);
            x.what = carried::pppoe;
            x.ppp = ppp;
            x.name = "pppoe";
            add(x);
        }
    {
        encap x;
        x.what = carried::pppoe;
        x.session_vt = 0x12;
        x.name = "pppoe version 2";
        add(x);
    }
    // An IP type whose header says another version, ARP, an 802.3 length.
    for (carried c : {carried::v4, carried::v6}) {
        encap x;
        x.what = c;
        x.ip_version = c == carried::v4 ? 6 : 4;
        x.name = "wrong version";
        add(x);
    }
    {
        encap x;
        x.what = carried::arp;
        x.name = "arp";
        add(x);
        x.what = carried::length_field;
        x.name = "802.3";
        add(x);
    }
    // Cut short: inside the addresses, just after them, behind tags and labels.
    for (size_t cut : {20, 30, 33, 34, 36, 60}) {
        encap x;
        x.what = carried::v6;
        x.cut = cut + 20;
        x.name = "cut v6";
        add(x);
        x.what = carried::v4;
        x.cut = cut;
        x.name = "cut v4";
        add(x);
        x.tags = {0x8100, 0x8100};
        x.name = "cut tagged v4";
        add(x);
        x.tags.clear();
        x.what = carried::mpls;
        x.labels = 2;
        x.cut = cut + 8;
        x.name = "cut mpls";
        add(x);
    }
    return e;
}

void put16(bytes &f, uint16_t v)
{
    f.push_back((uint8_t)(v >> 8));
    f.push_back((uint8_t)v);
}

// Frame idx of address pair p (IPv4 10.p.x.y <-> 10.200.x.y, IPv6 fd00::p
// <-> fd00::1:p), one way or back. The index rides in the source MAC
// address, which nothing of the choice reads, so even frames cut short or
// not IP can be told apart.
bytes make_frame(uint32_t idx, int p, bool back, const encap &e)
{
    bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, (uint8_t)(idx >> 24), (uint8_t)(idx >> 16),
               (uint8_t)(idx >> 8), (uint8_t)idx, 0x00};
    for (uint16_t tpid : e.tags) {
        put16(f, tpid);
        put16(f, (uint16_t)(100 + f.size()));
    }
    bool v6 = e.what == carried::v6;
    switch (e.what) {
    case carried::v4:
        put16(f, 0x0800);
        break;
    case carried::v6:
        put16(f, 0x86dd);
        break;
    case carried::mpls:
        put16(f, (idx & 1) ? 0x8848 : 0x8847);
        for (int i = 0; i < e.labels; i++) {
            const bool last = i == e.labels - 1 && e.bottom;
            const uint32_t label = (uint32_t)(16 + i) << 12 | (last ? 0x100u : 0u) | 64u;
            put16(f, (uint16_t)(label >> 16));
            put16(f, (uint16_t)label);
        }
        v6 = e.mpls_version == 6;
        break;
    case carried::pppoe:
        put16(f, 0x8864);
        f.push_back(e.session_vt);
        f.push_back(0);
        put16(f, 0x1234);
        put16(f, 60);
        put16(f, e.ppp);
        v6 = e.ppp == 0x0057;
        break;
    case carried::arp:
        put16(f, 0x0806);
        break;
    case carried::length_field:
        put16(f, 46);
        break;
    }
    uint8_t lo4[4] = {10, (uint8_t)p, (uint8_t)(p * 7), (uint8_t)(p * 13)};
    uint8_t hi4[4] = {10, 200, (uint8_t)(p * 3), (uint8_t)p};
    const size_t ip = f.size();
    if (v6) {
        f.resize(ip + 40, 0);
        int nibble = e.what == carried::mpls ? e.mpls_version : (e.ip_version >= 0 ? e.ip_version : 6);
        f[ip] = (uint8_t)(nibble << 4);
        f[ip + 6] = 17;
        uint8_t *s = &f[ip + 8], *d = &f[ip + 24];
        s[0] = d[0] = 0xfd;
        s[13] = (uint8_t)p;
        s[15] = 1;
        d[12] = 1;
        d[13] = (uint8_t)p;
        d[15] = 2;
        if (back)
            for (int i = 0; i < 16; i++)
                std::swap(s[i], d[i]);
    } else {
        f.resize(ip + 20, 0);
        int nibble = e.what == carried::mpls ? e.mpls_version : (e.ip_version >= 0 ? e.ip_version : 4);
        f[ip] = (uint8_t)(nibble << 4 | 5);
        f[ip + 8] = 64;
        f[ip + 9] = 17;
        memcpy(&f[ip + 12], back ? hi4 : lo4, 4);
        memcpy(&f[ip + 16], back ? lo4 : hi4, 4);
    }
    f.resize(f.size() + 24, 0x5a);
    if (e.cut > 14 && e.cut < f.size())
        f.resize(e.cut);
    return f;
}

struct group {
    std::vector<int> fds;
    ~group()
    {
        for (int fd : fds)
            close(fd);
    }
};

// K sockets on dev in one fanout group run by prog; false with errno.
bool make_group(group &g, const std::string &dev, int k, const std::vector<sock_filter> &prog)
{
    for (int i = 0; i < k; i++) {
        int fd = packet_socket(dev, 16 << 20);
        if (fd < 0)
            return false;
        g.fds.push_back(fd);
    }
    int arg = (PACKET_FANOUT_CBPF | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    socklen_t len = sizeof arg;
    if (setsockopt(g.fds[0], SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0 ||
        getsockopt(g.fds[0], SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0)
        return false;
    struct sock_fprog fp = {(unsigned short)prog.size(), const_cast<sock_filter *>(prog.data())};
    if (setsockopt(g.fds[0], SOL_PACKET, PACKET_FANOUT_DATA, &fp, sizeof fp) != 0)
        return false;
    const int join = (arg & 0xffff) | (PACKET_FANOUT_CBPF << 16);
    for (int i = 1; i < k; i++)
        if (setsockopt(g.fds[i], SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0)
            return false;
    return true;
}

} // namespace

TEST(FanoutProgram, IsSmallEnoughAndRefusesWhatItCannotDo)
{
    sock_filter prog[PIO_FANOUT_MAX_INSNS];
    const int n = pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 12345, 8, 4);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 600) << "the kernel runs it on every frame";
    EXPECT_EQ(pio_fanout_program(prog, n - 1, 12345, 8, 4), -1) << "no room is a failure, not a cut program";
    EXPECT_EQ(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, 0, 4), -1);
    EXPECT_EQ(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, PIO_MAX_WORKERS + 1, 4), -1);
    EXPECT_EQ(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, 4, 0), -1);
    // A modulo of the group's members is for the mix alone (a shared group).
    EXPECT_GT(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, 0, 0, 8), 0);
    EXPECT_EQ(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, 4, 4, 8), -1);
    EXPECT_EQ(pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, 1, 0, 0, -1), -1);
}

TEST(FanoutProgram, EveryFrameReachesTheSocketOfItsWorkerInTheKernel)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    const std::string stem = dev_stem("fan"), a = stem + "a", b = stem + "b";
    ASSERT_TRUE(make_veth(a, b));
    sh("ethtool -K " + b + " gro off");
    int into = packet_socket(a);
    ASSERT_GE(into, 0);

    const std::vector<encap> encs = encapsulations();
    constexpr int PAIRS = 40;
    std::vector<bytes> frames;
    // Frame i: pair i % PAIRS, one way or back, each way encapsulated its own way.
    for (uint32_t i = 0; i < (uint32_t)(2 * PAIRS * encs.size()); i++) {
        const int p = (int)(i % PAIRS);
        const bool back = (i / PAIRS) % 2 == 1;
        const size_t e = (i / (2 * PAIRS) * 7 + (back ? 3 : 0) + (size_t)p) % encs.size();
        frames.push_back(make_frame(i, p + 1, back, encs[e]));
    }

    struct row {
        int workers, sockets;
    } rows[] = {{1, 3}, {3, 3}, {4, 4}, {7, 4}, {8, 3}, {8, 8}, {128, 4}};
    for (uint32_t seed : {0u, 1804289383u})
        for (const row &r : rows) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(r.workers) + " workers, " +
                         std::to_string(r.sockets) + " sockets");
            g_pcap_work_thread_num = r.workers;
            dispatch_thread_rnd_num = seed;
            std::vector<sock_filter> prog(PIO_FANOUT_MAX_INSNS);
            const int n = pio_fanout_program(prog.data(), (int)prog.size(), seed, r.workers, r.sockets);
            ASSERT_GT(n, 0);
            prog.resize((size_t)n);
            group g;
            ASSERT_TRUE(make_group(g, b, r.sockets, prog)) << strerror(errno);
            for (const bytes &f : frames)
                ASSERT_TRUE(send_frame(into, f));

            std::vector<int> seen(frames.size(), 0);
            size_t got = 0, wrong = 0, shown = 0;
            std::vector<uint8_t> buf(4096);
            std::vector<pollfd> polls;
            for (int fd : g.fds)
                polls.push_back({fd, POLLIN, 0});
            while (poll(polls.data(), polls.size(), got < frames.size() ? 500 : 0) > 0) {
                for (int k = 0; k < r.sockets; k++) {
                    if (!(polls[(size_t)k].revents & POLLIN))
                        continue;
                    ssize_t len = recv(g.fds[(size_t)k], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (len < 12 || buf[6] != 0x02)
                        continue;
                    const uint32_t idx = (uint32_t)buf[7] << 24 | (uint32_t)buf[8] << 16 | (uint32_t)buf[9] << 8 | buf[10];
                    ASSERT_LT(idx, frames.size());
                    seen[idx]++;
                    got++;
                    const bytes &f = frames[idx];
                    const int want = (int)(__pcap_dispatch_thread(f.data(), (uint32_t)f.size()) % (unsigned)r.sockets);
                    if (want != k) {
                        wrong++;
                        if (shown++ < 5)
                            ADD_FAILURE() << "frame " << idx << " (" << f.size() << " bytes) on socket " << k
                                          << ", its worker's is " << want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0u);
            size_t missing = 0, twice = 0;
            for (int s : seen) {
                missing += s == 0;
                twice += s > 1;
            }
            EXPECT_EQ(missing, 0u);
            EXPECT_EQ(twice, 0u);
        }
}

// An address plan with few distinct XORs (10.0.0.(2p+1) <-> 10.0.0.(2p+2))
// and a link where every frame is MPLS-labelled both spread over 4 sockets
// as the workers' choice does: no socket with less than half or more than
// twice its share (a hash of the XOR had given 15,200 / 2,400 / 21,600 / 800,
// and every MPLS frame to socket 0).
TEST(FanoutProgram, SpreadsAPlanOfFewXorsAndAnMplsLinkOverTheSockets)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    const std::string stem = dev_stem("fas"), a = stem + "a", b = stem + "b";
    ASSERT_TRUE(make_veth(a, b));
    sh("ethtool -K " + b + " gro off");
    int into = packet_socket(a);
    ASSERT_GE(into, 0);
    constexpr int K = 4;
    g_pcap_work_thread_num = K;
    dispatch_thread_rnd_num = 1804289383u;
    std::vector<sock_filter> prog(PIO_FANOUT_MAX_INSNS);
    const int n = pio_fanout_program(prog.data(), (int)prog.size(), dispatch_thread_rnd_num, K, K);
    ASSERT_GT(n, 0);
    prog.resize((size_t)n);
    for (bool mpls : {false, true}) {
        SCOPED_TRACE(mpls ? "MPLS" : "plain");
        group g;
        ASSERT_TRUE(make_group(g, b, K, prog)) << strerror(errno);
        encap e;
        if (mpls) {
            e.what = carried::mpls;
            e.labels = 2;
        }
        uint32_t sent = 0;
        for (int rep = 0; rep < 20; rep++)
            for (int p = 0; p < 100; p++)
                for (bool back : {false, true}) {
                    bytes f = make_frame(sent++, 0, back, e);
                    // 10.0.0.(2p+1) and 10.0.0.(2p+2) as the IPv4 addresses.
                    const size_t ip = f.size() - 24 - 20;
                    const uint8_t x = (uint8_t)(2 * p + 1), y = (uint8_t)(2 * p + 2);
                    const uint8_t s4[4] = {10, 0, 0, back ? y : x}, d4[4] = {10, 0, 0, back ? x : y};
                    memcpy(&f[ip + 12], s4, 4);
                    memcpy(&f[ip + 16], d4, 4);
                    ASSERT_TRUE(send_frame(into, f));
                }
        std::vector<size_t> per(K, 0);
        std::vector<pollfd> polls;
        for (int fd : g.fds)
            polls.push_back({fd, POLLIN, 0});
        std::vector<uint8_t> buf(4096);
        size_t got = 0;
        while (poll(polls.data(), polls.size(), got < sent ? 500 : 0) > 0)
            for (int k = 0; k < K; k++)
                if ((polls[(size_t)k].revents & POLLIN) && recv(g.fds[(size_t)k], buf.data(), buf.size(), MSG_DONTWAIT) > 12 &&
                    buf[6] == 0x02) {
                    per[(size_t)k]++;
                    got++;
                }
        ASSERT_EQ(got, (size_t)sent);
        for (int k = 0; k < K; k++) {
            EXPECT_GE(per[(size_t)k], got / K / 2) << "socket " << k;
            EXPECT_LE(per[(size_t)k], got / K * 2) << "socket " << k;
        }
    }
}
