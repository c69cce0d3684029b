// SPDX-License-Identifier: BSD-3-Clause
// Real sends onto veth pairs in a private network namespace, with the
// reference host services: what arrives on the peer is what the wire got.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "netns.h"
#include "pcap_module.h"
#include "tcp_frames.h"
#include "veth_capture.h"

using namespace pio_test;

namespace {

// A frame on the peer that is one of ours (the test's ports), not noise.
// The host owns transmit handles; the tests release theirs.
struct owned_handle {
    // Both tests construct this after enter_private_netns, because a socket stays in the network
    // namespace in which it was opened.
    void *h = dl_io_get_send_handle(0);
    ~owned_handle()
    {
        // The descriptor is read out of the handle, so it has to be closed before the memory goes;
        // a null handle owns neither.
        if (h != nullptr) {
            close(static_cast<pcap_send_handle *>(h)->raw_eth_fd);
            free(h);
        }
    }
};

// The 54 bytes are 14 of Ethernet, 20 of IPv4 without options and 20 of TCP. The size is tested
// first so that the reads behind it stay inside the frame: EtherType at 12, protocol at 23 (6 is
// TCP), source port at 34.
bool ours(const std::vector<uint8_t> &f)
{
    return f.size() >= 54 && get16(&f[12]) == 0x0800 && f[14 + 9] == 6 && get16(&f[34]) == 40000;
}

TEST(TransmitVeth, RawSendOfJumboArrivesAsSevenSegments)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    const std::string a = dev_stem("txr") + "a", b = dev_stem("txr") + "b";
    ASSERT_TRUE(make_veth(a, b));
    // The capture is opened before the send, since a packet socket does not see frames that passed
    // earlier.
    device_capture cap(b);
    ASSERT_GE(cap.fd, 0);

    owned_handle handle;
    void *h = handle.h;
    ASSERT_NE(h, nullptr);
    // The start lies 4096 below 2^32, so the sequence number passes zero inside the 8946 payload
    // bytes.
    const uint32_t seq = 0xfffff000u; // wraps within the frame
    auto frame = build_tcp_frame({.payload = 8946, .seq = seq});
    ASSERT_EQ(frame.size(), 9000u);
    send_raw_args_t args = {};
    strcpy(args.dev_name, a.c_str());
    // The expected result is the size of the last segment and not the total: 8946 is 6 * 1400 +
    // 546, and 54 header bytes go in front of the 546.
    EXPECT_EQ(dl_io_raw_pkt_send(h, frame.data(), (int)frame.size(), &args, 0), 54 + 546);

    std::vector<std::vector<uint8_t>> segs;
    for (auto &f : cap.drain())
        if (ours(f))
            segs.push_back(f);
    ASSERT_EQ(segs.size(), 7u);
    // Each segment must start where the one before ended; the uint32_t sum wraps just as TCP
    // sequence numbers do.
    uint32_t next = seq;
    std::vector<uint8_t> joined;
    for (auto &s : segs) {
        EXPECT_LE(s.size(), 1514u);
        EXPECT_EQ(get32(&s[14 + 20 + 4]), next);
        next += (uint32_t)(s.size() - 54);
        joined.insert(joined.end(), s.begin() + 54, s.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(frame.begin() + 54, frame.end()));

    char path[] = "/tmp/pio_txveth_XXXXXX";
    // mkstemp fills in the name and creates the file; its descriptor is not needed, as the file is
    // written and read by path.
    close(mkstemp(path));
    ASSERT_TRUE(write_pcap(path, segs));
    EXPECT_EQ(tshark_checksum_status(path), std::vector<std::string>(7, "1\t1"));
    unlink(path);
}

// The host's MAC builder sets the addresses from the worker's current frame,
// and the topology and direction choose the device.
TEST(TransmitVeth, LowLevelSendLeavesByTopologyAndDirection)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    const std::string stem = dev_stem("txl");
    const std::string up = stem + "u", up_peer = stem + "up", down = stem + "d", down_peer = stem + "dp";
    ASSERT_TRUE(make_veth(up, up_peer));
    ASSERT_TRUE(make_veth(down, down_peer));
    device_capture cap_up(up_peer), cap_down(down_peer);
    ASSERT_GE(cap_up.fd, 0);
    ASSERT_GE(cap_down.fd, 0);
    ASSERT_EQ(dl_io_set_capdev_serial(up.c_str(), down.c_str()), 0);
    owned_handle handle;
    void *h = handle.h;
    ASSERT_NE(h, nullptr);

    // The worker's current frame: from ...:01 to ...:02 (see build_tcp_frame).
    auto current = build_tcp_frame({.payload = 10});
    const uint8_t a01[6] = {2, 0, 0, 0, 0, 1}, a02[6] = {2, 0, 0, 0, 0, 2};
    const struct {
        int topology;
        unsigned char cur_dir;
        int dir;
        bool via_up;
        bool swapped;
    } cases[] = {
        {4114, 0, 0, false, false},
        {4114, 0, 1, true, true},
        {8209, 1, 0, false, true},
        {4370, 1, 1, true, false},
        {4370, 0, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.topology) + " cur " + std::to_string(c.cur_dir) + " dir " + std::to_string(c.dir));
        ASSERT_EQ(dl_io_set_topology_mode(c.topology), 0);
        pio_current_pkt[0].hdr = reinterpret_cast<kova_ethernet_hdr *>(current.data());
        pio_current_pkt[0].route_dir = c.cur_dir;
        auto frame = build_tcp_frame({.payload = 200});
        memset(frame.data(), 0xaa, 12); // the builder must replace these
        EXPECT_EQ(dl_io_low_level_send(h, frame.data(), (int)frame.size(), 4, c.dir, 0), (int)frame.size());

        std::vector<std::vector<uint8_t>> got_up, got_down;
        for (auto &f : cap_up.drain(200))
            if (ours(f))
                got_up.push_back(f);
        for (auto &f : cap_down.drain(50))
            if (ours(f))
                got_down.push_back(f);
        auto &got = c.via_up ? got_up : got_down;
        EXPECT_EQ((c.via_up ? got_down : got_up).size(), 0u);
        ASSERT_EQ(got.size(), 1u);
        const uint8_t *dst = c.swapped ? a01 : a02, *src = c.swapped ? a02 : a01;
        EXPECT_EQ(std::vector<uint8_t>(got[0].begin(), got[0].begin() + 6), std::vector<uint8_t>(dst, dst + 6));
        EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 6, got[0].begin() + 12), std::vector<uint8_t>(src, src + 6));
        EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 12, got[0].end()),
                  std::vector<uint8_t>(frame.begin() + 12, frame.end()));
    }
    pio_current_pkt[0].hdr = nullptr;
}

} // namespace
