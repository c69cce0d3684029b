// SPDX-License-Identifier: BSD-3-Clause
// Hostile and broken frames, as a table: each through the intake (is it
// queued, on which worker, with which lengths) and, where the frame is
// oversize, through raw transmission and segmentation. Every frame sits in
// a heap block of exactly its captured length, so that the address
// sanitizer sees any read beyond it.
//
// The worker queues are made here without threads or sockets: the test
// looks into each queue after the intake has run.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "intake_feed.h"
#include "pcap_module.h"
#include "send_recorder.h"
#include "tcp_frames.h"

namespace {

using pio_test::build_tcp_frame;
using pio_test::tcp_frame_shape;

constexpr int WORKERS = 4;
constexpr uint32_t SEED = 0x2545f491;

using bytes = std::vector<uint8_t>;

bytes eth(uint16_t type, size_t len)
{
    bytes f(len, 0x5a);
    for (int i = 0; i < 12; i++)
        f[i] = (uint8_t)(0x02 + i);
    f[12] = (uint8_t)(type >> 8), f[13] = (uint8_t)type;
    return f;
}

// IPv4 header at 14 with the given header-length field; addresses in place.
bytes ipv4(uint8_t ihl_field, size_t len, uint8_t proto = 17)
{
    bytes f = eth(0x0800, len);
    if (len > 14)
        f[14] = (uint8_t)(0x40 | ihl_field);
    const uint8_t addrs[8] = {192, 0, 2, 7, 198, 51, 100, 9};
    for (size_t i = 0; i < 8 && 26 + i < len; i++)
        f[26 + i] = addrs[i];
    if (len > 23)
        f[23] = proto;
    return f;
}

bytes ipv6_cut(size_t len)
{
    bytes f = eth(0x86dd, len);
    f[14] = 0x60;
    return f;
}

bytes vlan_then_nothing()
{
    bytes f = eth(0x8100, 18);
    f[14] = 0x00, f[15] = 0x64; // VLAN 100
    f[16] = 0x08, f[17] = 0x00; // IPv4 announced, nothing behind
    return f;
}

constexpr int IGNORED = -1; // never queued
constexpr int NO_SEND = -2; // raw transmission not applicable (standard size)

struct frame_case {
    const char *what;
    std::function<bytes()> make;
    uint32_t wire_len;  // 0: the captured length
    // IGNORED, or the worker whose queue gets it: 0 without a captured
    // address pair; with the seed and 4 workers, 192.0.2.7/198.51.100.9 and
    // 10.1.0.1/10.1.0.2 (the TCP frames) go to worker 2, an IPv6 pair of
    // equal address tails 5a5a5a5a to worker 3.
    int worker;
    // Raw transmission of the same bytes (oversize frames only).
    int send_result;    // NO_SEND, or the expected result
    int sends;          // how many sends reach the socket
};

struct HostileFrames : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(dl_io_set_work_thread_num(WORKERS), 0);
        ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE), 0);
        dispatch_thread_rnd_num = SEED;
        g_pcap_buf_queue_num = 7;
        for (int i = 0; i < WORKERS; i++)
            ASSERT_TRUE(pio_worker_queue_init(i));
    }
    void TearDown() override
    {
        for (int i = 0; i < WORKERS; i++)
            KOVA_lqueue_destroy(work_thread_pool[i].pkt_queue);
    }
    // The worker whose queue took the frame (and that element), or IGNORED.
    int queued_on(pkt_queue_t &out)
    {
        int found = IGNORED;
        for (int i = 0; i < WORKERS; i++) {
            long n = KOVA_lqueue_get_count(work_thread_pool[i].pkt_queue);
            EXPECT_LE(n, found == IGNORED ? 1 : 0) << "frame queued twice";
            if (n == 1) {
                long len = sizeof out;
                EXPECT_EQ(KOVA_lqueue_get_head(work_thread_pool[i].pkt_queue, &out, &len), 0);
                // Done with it, as the worker would be after its callback.
                work_thread_pool[i].finished.fetch_add(1);
                found = i;
            }
        }
        return found;
    }
};

TEST_F(HostileFrames, ThroughIntakeAndSegmentation)
{
    tcp_frame_shape jumbo; // a whole 16384-byte frame: the snapshot length
    jumbo.payload = PIO_SNAPLEN - 54;
    tcp_frame_shape opts15 = jumbo; // IPv4 header of 60 bytes
    opts15.ip_hl = 60;
    opts15.payload = 2000;
    tcp_frame_shape hl0 = opts15, hl1 = opts15;
    hl0.ip_hl = 20, hl1.ip_hl = 20;

    const frame_case cases[] = {
        {"14 bytes: nothing beyond Ethernet", [] { return eth(0x0800, 14); }, 0, IGNORED, NO_SEND, 0},
        {"15 bytes", [] { return eth(0x0800, 15); }, 0, 0, NO_SEND, 0},
        {"VLAN tag and nothing behind it", vlan_then_nothing, 0, 0, NO_SEND, 0},
        {"IPv4 header length 0, addresses captured", [] { return ipv4(0, 60); }, 0, 2, NO_SEND, 0},
        {"IPv4 header length 1", [] { return ipv4(1, 60); }, 0, 2, NO_SEND, 0},
        {"IPv4 header length 15, options not captured", [] { return ipv4(15, 60); }, 0, 2, NO_SEND, 0},
        {"IPv4 cut inside the destination address", [] { return ipv4(5, 32); }, 0, 0, NO_SEND, 0},
        {"IPv4 cut right after the version byte", [] { return ipv4(5, 15); }, 0, 0, NO_SEND, 0},
        {"IPv6 cut inside the source address", [] { return ipv6_cut(14 + 30); }, 0, 0, NO_SEND, 0},
        {"IPv6 cut inside the destination address", [] { return ipv6_cut(14 + 39); }, 0, 0, NO_SEND, 0},
        {"wire length larger than captured", [] { return ipv4(5, 96); }, 1500, 2, NO_SEND, 0},
        {"wire length 0", [] { return ipv4(5, 96); }, 0xffffffffu, 2, NO_SEND, 0},
        // Oversize: these go through segmentation as well.
        {"16384-byte IPv4 TCP frame", [=] { return build_tcp_frame(jumbo); }, 0, 2, 54 + 16330 % 1400, 12},
        {"oversize IPv4 TCP with a 60-byte IP header", [=] { return build_tcp_frame(opts15); }, 0, 2,
         94 + 600, 2},
        {"oversize IPv4 TCP, header length field 0",
         [=] {
             bytes f = build_tcp_frame(hl0);
             f[14] = 0x40;
             return f;
         },
         0, 2, -1, 0},
        {"oversize IPv4 TCP, header length field 1",
         [=] {
             bytes f = build_tcp_frame(hl1);
             f[14] = 0x41;
             return f;
         },
         0, 2, -1, 0},
        {"oversize IPv4 TCP cut short of its total length",
         [=] {
             bytes f = build_tcp_frame(opts15);
             f.resize(1600); // ip_len still claims 2080 bytes
             return f;
         },
         9000, 2, -1, 0},
        {"oversize VLAN-tagged frame: sent whole, reported failed",
         [] {
             bytes f = eth(0x8100, 3000);
             f[16] = 0x08, f[17] = 0x00;
             return f;
         },
         0, 0, -1, 1},
        {"oversize IPv6 frame: sent whole, reported failed", [] { return ipv6_cut(16384); }, 0, 3, -1, 1},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes proto = c.make();
        auto copy = pio_test::exact_copy(proto);
        pcap_pkthdr hdr{};
        hdr.ts = {1234, 5};
        hdr.caplen = (bpf_u_int32)proto.size();
        hdr.len = c.wire_len ? c.wire_len : hdr.caplen;
        unsigned char dir = IO_DIR_DOWN;
        intake_frame(dir, &hdr, copy.get());
        intake_flush(dir);

        pkt_queue_t elem;
        int w = queued_on(elem);
        EXPECT_EQ(w, c.worker);
        if (w != IGNORED) {
            EXPECT_EQ(elem.op_flag, PKT_OP_DATA);
            EXPECT_EQ(elem.route_dir, IO_DIR_DOWN);
            EXPECT_EQ(elem.raw_pkt.raw_pkt_len, (int)proto.size());
            EXPECT_EQ(elem.raw_pkt.__lib_raw_pkt_len, (int)proto.size());
            EXPECT_NE(elem.raw_pkt.raw_pkt_data, copy.get());
            EXPECT_EQ(memcmp(elem.raw_pkt.raw_pkt_data, proto.data(), proto.size()), 0);
            pio_frame_release(elem.capture, (unsigned)w, const_cast<void *>(elem.raw_pkt.__lib_raw_pkt_data),
                              (size_t)elem.raw_pkt.__lib_raw_pkt_len);
        }
        EXPECT_EQ(dl_io_get_app_drop_num(0), 0);

        if (c.send_result == NO_SEND)
            continue;
        pio_test::recorder_scope rec;
        pcap_send_handle handle{};
        handle.raw_eth_fd = -1;
        send_raw_args_t args{};
        strcpy(args.dev_name, "hx0");
        EXPECT_EQ(dl_io_raw_pkt_send(&handle, copy.get(), (int)proto.size(), &args, 0), c.send_result);
        EXPECT_EQ((int)pio_test::recorder().sends.size(), c.sends);
        for (auto &s : pio_test::recorder().sends)
            if (s.bytes.size() != proto.size()) {
                EXPECT_LE(s.bytes.size(), 1514u);
            }
        EXPECT_EQ(memcmp(copy.get(), proto.data(), proto.size()), 0) << "the caller's frame changed";
    }
}

// In-line, whatever a worker is given it forwards: a frame that libpcap cut
// short of its wire length (longer than its capture slot) is counted as
// such and as its worker's drop, never queued, and said once.
TEST_F(HostileFrames, CutFramesAreNeverQueuedInLine)
{
    const struct {
        int topology;
        uint32_t wire_len;
        bool queued;
    } cases[] = {
        {TOPOLOGY_PARALLEL_DEFAULT, 1500, true}, {TOPOLOGY_SERIAL_TWO_DEV, 1500, false},
        {TOPOLOGY_SERIAL_ONE_DEV, 1500, false},  {TOPOLOGY_SERIAL_TWO_DEV, 96, true},
    };
    const bytes proto = ipv4(5, 96);
    const int t = 2; // 192.0.2.7/198.51.100.9 with the seed and 4 workers
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.topology) + ", wire length " + std::to_string(c.wire_len));
        ASSERT_EQ(dl_io_set_topology_mode(c.topology), 0);
        const long drops = dl_io_get_app_drop_num(t);
        const uint64_t longer = pio_longer_than_slot[IO_DIR_UP].load();
        auto copy = pio_test::exact_copy(proto);
        pcap_pkthdr hdr{};
        hdr.caplen = (bpf_u_int32)proto.size();
        hdr.len = c.wire_len;
        unsigned char dir = IO_DIR_UP;
        intake_frame(dir, &hdr, copy.get());
        intake_flush(dir);
        pkt_queue_t elem;
        const int w = queued_on(elem);
        EXPECT_EQ(w, c.queued ? t : IGNORED);
        // Counted as longer than the slot, and in its worker's drop figure:
        // the host's count of what it was not given.
        EXPECT_EQ(dl_io_get_app_drop_num(t), drops + (c.queued ? 0 : 1));
        EXPECT_EQ(pio_longer_than_slot[IO_DIR_UP].load(), longer + (c.queued ? 0 : 1));
        if (w != IGNORED)
            pio_frame_release(elem.capture, (unsigned)w, const_cast<void *>(elem.raw_pkt.__lib_raw_pkt_data),
                              (size_t)elem.raw_pkt.__lib_raw_pkt_len);
    }
}

} // namespace
