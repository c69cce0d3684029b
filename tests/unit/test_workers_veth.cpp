// SPDX-License-Identifier: BSD-3-Clause
// Forwarding through the workers' real packet sockets onto veth pairs in a
// private network namespace: what arrives at the far ends is byte for byte
// what the workers sent, through the device that topology and direction pick.
#include "workers_fixture.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <string>

#include "netns.h"

using namespace pio_test;

namespace {

// An AF_PACKET socket that sees every frame arriving at dev.
int open_listener(const std::string &dev)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(dev.c_str());
    if (sll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The test's frames (by their EtherType) that arrive within the time limit.
std::vector<std::vector<unsigned char>> receive(int fd, size_t want, int timeout_ms = 3000)
{
    std::vector<std::vector<unsigned char>> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        unsigned char buf[2048];
        struct sockaddr_ll from = {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
        if (n >= 14 && from.sll_pkttype != PACKET_OUTGOING && buf[12] == 0x88 && buf[13] == 0xb5)
            got.emplace_back(buf, buf + n);
    }
    return got;
}

TEST(ForwardVeth, FramesArriveUnchangedOnTheChosenDevice)
{
    if (!is_root())
        GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";
    auto r = run_in_child([] {
        std::string why;
        ASSERT_TRUE(enter_private_netns(why)) << why;
        const std::string stem = dev_stem("wkv");
        const std::string up0 = stem + "u0", up1 = stem + "u1", dn0 = stem + "d0", dn1 = stem + "d1";
        ASSERT_TRUE(make_veth(up0, up1));
        ASSERT_TRUE(make_veth(dn0, dn1));
        int at_up = open_listener(up1), at_down = open_listener(dn1);
        ASSERT_GE(at_up, 0);
        ASSERT_GE(at_down, 0);

        rec().verdict = 1;
        start_pool(2, TOPOLOGY_SERIAL_TWO_DEV, up0.c_str(), dn0.c_str());
        pio_sendto = ::sendto;
        pio_sendmmsg = ::sendmmsg;

        // Through the workers: up frames leave by the down device and back.
        const int lens[] = {60, 61, 200, 1000, 1514};
        std::vector<std::vector<unsigned char>> want_up, want_down;
        uint32_t seq = 0;
        for (int len : lens)
            for (unsigned char dir : {(unsigned char)IO_DIR_UP, (unsigned char)IO_DIR_DOWN}) {
                unsigned char *f = make_frame(seq, len);
                (dir == IO_DIR_UP ? want_down : want_up).emplace_back(f, f + len);
                ASSERT_EQ(append((int)(seq % 2), data_elem(f, len, seq, dir)), 0);
                seq++;
            }
        ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == seq; }));
        // Two workers: no order across them. Compared as strings: GCC 12 at -O3
        // warns falsely inside the sort of byte vectors.
        auto sort_all = [](const std::vector<std::vector<unsigned char>> &v) {
            std::vector<std::string> s;
            for (const auto &f : v)
                s.emplace_back(f.begin(), f.end());
            std::sort(s.begin(), s.end());
            return s;
        };
        EXPECT_EQ(sort_all(receive(at_down, want_down.size())), sort_all(want_down));
        EXPECT_EQ(sort_all(receive(at_up, want_up.size())), sort_all(want_up));

        // One-device topology, direct call: out of the up device after the
        // host's swap of the Ethernet addresses, and nothing on the other.
        g_pcap_topology_mode = TOPOLOGY_SERIAL_ONE_DEV;
        g_host_doubles_rewrite_mac = true;
        unsigned char *f = make_frame(77, 300);
        std::vector<unsigned char> swapped(f, f + 300);
        std::swap_ranges(swapped.begin(), swapped.begin() + 6, swapped.begin() + 6);
        EXPECT_EQ(dl_forward_pkt(1, f, 300, IO_DIR_DOWN), 300);
        free(f);
        EXPECT_EQ(receive(at_up, 1), (std::vector<std::vector<unsigned char>>{swapped}));
        EXPECT_TRUE(receive(at_down, 1, 200).empty());
    });
    expect_clean_child(r);
}

} // namespace
