// SPDX-License-Identifier: BSD-3-Clause
// Transmit handles and the two send paths, through the send seam and the
// recording doubles of the host's MAC builder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_doubles.h"
#include "netns.h"
#include "pcap_module.h"
#include "replay_child.h"
#include "send_recorder.h"
#include "tcp_frames.h"

using namespace pio_test;

namespace {

// Takes all 14 bytes and does not stop at the first NUL, so that stray bytes after a name show up
// in a comparison.
std::string field(const struct sockaddr &sa) { return std::string(sa.sa_data, sizeof sa.sa_data); }
// The form field() should return for a name: cut to 14 bytes and filled with NULs.
std::string padded(const std::string &s)
{
    std::string f = s.substr(0, 14);
    f.resize(14, '\0');
    return f;
}

// A handle made by hand: the send paths need no socket behind the seam.
struct fake_handle {
    // Zeroed first, so the names copied in below without a terminator are still followed by NULs.
    pcap_send_handle h = {};
    fake_handle()
    {
        // The descriptor is not opened; the tests look for 42 in the recorded sends.
        h.raw_eth_fd = 42;
        h.saddr_up.sa_family = h.saddr_down.sa_family = AF_INET;
        memcpy(h.saddr_up.sa_data, "up0", 3);
        memcpy(h.saddr_down.sa_data, "down0", 5);
    }
};

// The current-packet slots of one worker, cleared again afterwards.
struct current_packet {
    int t;
    std::vector<uint8_t> frame;
    current_packet(int worker, unsigned char dir) : t(worker)
    {
        tcp_frame_shape shape;
        shape.payload = 10;
        frame = build_tcp_frame(shape);
        pio_current_pkt[t].hdr = reinterpret_cast<kova_ethernet_hdr *>(frame.data());
        pio_current_pkt[t].route_dir = dir;
    }
    ~current_packet()
    {
        pio_current_pkt[t].hdr = nullptr;
        pio_current_pkt[t].route_dir = 0;
    }
};

TEST(TransmitHandle, NamesBufferAndFamily)
{
    if (!is_root())
        GTEST_SKIP() << "needs root (packet sockets)";
    // Lengths 8, 13, 14 and 20, around the limit: 13 characters and a NUL fill the 14 bytes of
    // sa_data, so 14 is the first length refused.
    const std::string names[] = {"dumpfile", std::string(13, 'a'), std::string(14, 'b'), "c234567890123456789d"};
    for (const auto &up : names) {
        SCOPED_TRACE(up);
        // An empty second name is accepted and must give a field of 14 NULs.
        ASSERT_EQ(dl_io_set_capdev_serial(up.c_str(), up == "dumpfile" ? "" : "peer1"), 0);
        if (up.size() >= 14) {
            // The kernel would send through the device of its first 13
            // characters: such a handle is refused, with the name.
            testing::internal::CaptureStdout();
            void *refused = dl_io_get_send_handle(5);
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(refused, nullptr);
            EXPECT_NE(said.find("device name '" + up + "' is too long for a packet socket"), std::string::npos)
                << said;
            continue;
        }
        auto *h = static_cast<pcap_send_handle *>(dl_io_get_send_handle(5));
        ASSERT_NE(h, nullptr);
        EXPECT_GE(h->raw_eth_fd, 0);
        EXPECT_EQ(h->thread_num, 5);
        EXPECT_EQ(h->saddr_up.sa_family, AF_INET);
        EXPECT_EQ(h->saddr_down.sa_family, AF_INET);
        EXPECT_EQ(field(h->saddr_up), padded(up));
        EXPECT_EQ(field(h->saddr_down), padded(up == "dumpfile" ? "" : "peer1"));

        // The buffer is part of the handle and the index does not choose another: 0 and 99 give
        // the same address. Its 2048 bytes start as zeros.
        unsigned char *buf = dl_io_get_sendbuf(h, 0);
        EXPECT_EQ(buf, h->pcap_send_buf);
        EXPECT_EQ(dl_io_get_sendbuf(h, 99), buf);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2048), std::vector<uint8_t>(2048, 0));
        buf[2047] = 0x5a;
        // Freeing the buffer leaves it alone: the mark written to its last byte is still there
        // when it is fetched again.
        dl_io_free_sendbuf(h, 0);
        EXPECT_EQ(dl_io_get_sendbuf(h, 0)[2047], 0x5a);

        // A later change of the settings does not reach the handle.
        ASSERT_EQ(dl_io_set_capdev_parallel("other"), 0);
        EXPECT_EQ(field(h->saddr_up), padded(up));
        // The caller owns the handle, and its descriptor has to be closed first, since it is read
        // from the memory freed next.
        close(h->raw_eth_fd);
        free(h);
    }
}

TEST(TransmitHandle, SocketFailureGivesNullAndMessage)
{
    if (!is_root())
        GTEST_SKIP() << "needs root (to drop to an unprivileged user)";
    // Done in a child because the change of user cannot be undone, and the other tests in this
    // process may need root.
    auto r = pio_test::run_child(".", [] {
        // The group goes first: once the user is changed, the process may no longer change its
        // group. Exit code 3 means the drop failed and 4 that a handle was given out, so neither
        // can pass for the expected 0.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        void *h = dl_io_get_send_handle(0);
        // _exit does not flush stdio, so without this the message could be lost in the buffer
        // before the parent reads it.
        fflush(stdout);
        _exit(h == nullptr ? 0 : 4);
    });
    EXPECT_TRUE(r.exited(0)) << r.status;
    const std::string text = r.out;
    EXPECT_EQ(text, "socket error: Operation not permitted\n");
}

TEST(LowLevelSend, DeviceAndReversalByTopologyAndDirection)
{
    // Direction 0 goes out through the down device and others through up, except under 4370, where
    // up is used for each direction tried. The frame is reversed when dir differs from the
    // direction of the current packet: cur 0 with dir 1 gives 1, cur 1 with dir 1 gives 0.
    // Direction 2 equals neither 0 nor 1, so it reverses in both cases.
    const struct {
        int topology;
        unsigned char cur_dir;
        int dir;
        const char *dev;
        int reverse;
    } cases[] = {
        {8209, 0, 0, "down0", 0}, {8209, 0, 1, "up0", 1}, {8209, 1, 0, "down0", 1}, {8209, 1, 1, "up0", 0},
        {8209, 0, 2, "up0", 1},   {33, 0, 0, "down0", 0},   {33, 1, 1, "up0", 0},     {4114, 0, 0, "down0", 0},
        {4114, 1, 0, "down0", 1}, {4114, 0, 1, "up0", 1},   {4370, 0, 0, "up0", 0},   {4370, 0, 1, "up0", 1},
        {4370, 1, 2, "up0", 1},
    };
    fake_handle fh;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.topology) + " cur " + std::to_string(c.cur_dir) + " dir " + std::to_string(c.dir));
        ASSERT_EQ(dl_io_set_topology_mode(c.topology), 0);
        recorder_scope rec;
        host_doubles_reset();
        // Fills slot 0, the one that the worker index 0 in the call below reads. Without it the
        // send would be refused.
        current_packet cur(0, c.cur_dir);
        auto frame = build_tcp_frame({.payload = 100});
        EXPECT_EQ(dl_io_low_level_send(&fh.h, frame.data(), (int)frame.size(), 12, c.dir, 0), (int)frame.size());
        ASSERT_EQ(recorder().sends.size(), 1u);
        const auto &s = recorder().sends[0];
        EXPECT_EQ(s.fd, 42);
        EXPECT_EQ(s.flags, 0);
        EXPECT_EQ(s.addr_len, 16u);
        EXPECT_EQ(sa_name(s.addr), c.dev);
        EXPECT_EQ(s.bytes, frame);
        auto &b = host_doubles().mac_builds;
        ASSERT_EQ(b.size(), 1u);
        // The MAC builder is handed the caller's own buffer, not a copy, together with the
        // worker's current frame.
        EXPECT_EQ(b[0].send_data, frame.data());
        EXPECT_EQ(b[0].cur_frame, cur.frame.data());
        EXPECT_EQ(b[0].addr_type, 12);
        EXPECT_EQ(b[0].reverse, c.reverse);
        EXPECT_EQ(b[0].topology, c.topology);
    }
}

TEST(LowLevelSend, WorkerIndexAndSlotChecks)
{
    // With a count of 4 the valid indexes are 0 to 3.
    ASSERT_EQ(dl_io_set_work_thread_num(4), 0);
    fake_handle fh;
    // Slots 0 and 3 are filled and slot 2 stays empty, so the row for worker 2 fails for its
    // missing frame and not for its index.
    current_packet cur3(3, 0), cur0(0, 0);
    auto frame = build_tcp_frame({.payload = 10});
    const int len = (int)frame.size();

    // An index at or above the count prints a message; the other refusals, a negative index among
    // them, are silent. A length of 13 is one below the Ethernet header.
    const struct {
        const char *what;
        void *handle;
        uint8_t *data;
        int len;
        int thread;
        int result;
        const char *message;
    } cases[] = {
        {"index equal to the count", &fh.h, frame.data(), len, 4, -1,
         "\033[1;31;40m send thread_seq is:4, bigger than main.conf->thread_num(4) !\033[0m\n"},
        {"index far beyond", &fh.h, frame.data(), len, 1000, -1,
         "\033[1;31;40m send thread_seq is:1000, bigger than main.conf->thread_num(4) !\033[0m\n"},
        {"last worker", &fh.h, frame.data(), len, 3, len, ""},
        {"negative index", &fh.h, frame.data(), len, -1, -1, ""},
        {"no current frame yet", &fh.h, frame.data(), len, 2, -1, ""},
        {"null handle", nullptr, frame.data(), len, 0, -1, ""},
        {"null data", &fh.h, nullptr, len, 0, -1, ""},
        {"shorter than an ethernet header", &fh.h, frame.data(), 13, 0, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorder_scope rec;
        host_doubles_reset();
        testing::internal::CaptureStdout();
        int rc = dl_io_low_level_send(c.handle, c.data, c.len, 4, 0, c.thread);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(rc, c.result);
        // A refusal has to come before any work: no send is tried and no MAC address is built.
        const size_t sent = c.result < 0 ? 0 : 1;
        EXPECT_EQ((size_t)recorder().attempts, sent);
        EXPECT_EQ(host_doubles().mac_builds.size(), sent);
    }
}

// Only EAGAIN and EINTR are retried, at once and without limit; the MAC
// addresses are built once. No length check: a jumbo frame goes out whole.
TEST(LowLevelSend, RetriesAndLength)
{
    fake_handle fh;
    current_packet cur(0, 0);
    // 54 bytes of headers and 8946 of payload make 9000, far above the 1514 at which the raw path
    // starts to segment.
    auto jumbo = build_tcp_frame({.payload = 8946});
    // Nine passing errors and then a success make 10 attempts, well past the four that a TCP
    // segment gets. ENOBUFS, which the segment path retries, ends the call here.
    const struct {
        const char *what;
        std::deque<int> script;
        int attempts;
        int result;
    } cases[] = {
        {"passing errors", {EAGAIN, EINTR, EAGAIN, EAGAIN, EINTR, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, 10, 9000},
        {"ENOBUFS is final here", {ENOBUFS}, 1, -1},
        {"EMSGSIZE", {EAGAIN, EMSGSIZE}, 2, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorder_scope rec;
        host_doubles_reset();
        recorder().script = c.script;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dl_io_low_level_send(&fh.h, jumbo.data(), (int)jumbo.size(), 4, 0, 0), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(recorder().attempts, c.attempts);
        // One build however many attempts there were, and also when the send fails in the end, so
        // it comes before the retry loop and not inside it.
        EXPECT_EQ(host_doubles().mac_builds.size(), 1u);
        if (c.result > 0) {
            EXPECT_EQ(recorder().sends[0].bytes.size(), 9000u);
        }
    }
}

TEST(RawSend, DeviceNameField)
{
    fake_handle fh;
    auto frame = build_tcp_frame({.payload = 100});
    // Lengths 0, 5, 13, 14 and 20. The empty name is accepted and gives a field of NULs.
    const std::string names[] = {"", "veth1", std::string(13, 'x'), std::string(14, 'y'), "z234567890123456789w"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        recorder_scope rec;
        host_doubles_reset();
        send_raw_args_t args;
        memset(&args, 0x7f, sizeof args); // junk after the name must not leak in
        // The extra byte is the terminator, the only thing that separates the name from the junk
        // behind it.
        memcpy(args.dev_name, name.c_str(), name.size() + 1);
        if (name.size() >= 14) {
            // Refused without a send: the kernel would take the first 13.
            errno = 0;
            // Cleared just before, errno can only hold ENAMETOOLONG if this call set it.
            EXPECT_EQ(dl_io_raw_pkt_send(&fh.h, frame.data(), (int)frame.size(), &args, 0), -1);
            EXPECT_EQ(errno, ENAMETOOLONG);
            EXPECT_TRUE(recorder().sends.empty());
            continue;
        }
        EXPECT_EQ(dl_io_raw_pkt_send(&fh.h, frame.data(), (int)frame.size(), &args, 0), (int)frame.size());
        ASSERT_EQ(recorder().sends.size(), 1u);
        const auto &s = recorder().sends[0];
        EXPECT_EQ(s.addr.sa_family, AF_INET);
        EXPECT_EQ(field(s.addr), padded(name));
        EXPECT_EQ(s.addr_len, 16u);
        EXPECT_EQ(s.fd, 42);
        // The raw path leaves the MAC addresses to the caller, and it works here with no current
        // packet in any slot of the test's making.
        EXPECT_TRUE(host_doubles().mac_builds.empty());
    }
}

TEST(RawSend, LengthThresholdRetriesAndRefusals)
{
    fake_handle fh;
    send_raw_args_t args = {};
    strcpy(args.dev_name, "veth1");
    // 54 + 1460 = 1514 is the longest frame sent whole, and one byte more starts segmentation:
    // 1461 is cut into 1400 and 61, so 1454 and 115 bytes go out. The result is 115, the length of
    // the last segment.
    auto tcp1514 = build_tcp_frame({.payload = 1460});
    auto tcp1515 = build_tcp_frame({.payload = 1461});
    auto udp1515 = build_tcp_frame({.payload = 1461, .proto = 17});
    // sent lists the sizes of successful sends and attempts counts failures too, so ENOBUFS has
    // one attempt and nothing sent. The oversize UDP frame is in sent and still gives -1. Five
    // passing errors are more than a segment would survive, which shows that whole frames follow
    // the other retry rule.
    const struct {
        const char *what;
        void *handle;
        std::vector<uint8_t> frame;
        void *arg;
        std::deque<int> script;
        int attempts;
        std::vector<size_t> sent;
        int result;
    } cases[] = {
        {"1514 whole", &fh.h, tcp1514, &args, {}, 1, {1514}, 1514},
        {"1515 tcp segmented", &fh.h, tcp1515, &args, {}, 2, {1454, 115}, 115},
        {"1515 udp whole but failed", &fh.h, udp1515, &args, {}, 1, {1515}, -1},
        {"passing errors retried", &fh.h, tcp1514, &args, {EINTR, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, 6, {1514}, 1514},
        {"ENOBUFS not retried", &fh.h, tcp1514, &args, {ENOBUFS}, 1, {}, -1},
        {"null handle", nullptr, tcp1514, &args, {}, 0, {}, -1},
        {"null args", &fh.h, tcp1514, nullptr, {}, 0, {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorder_scope rec;
        recorder().script = c.script;
        // The call gets a copy, so that the original is there to compare with afterwards.
        auto copy = c.frame;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dl_io_raw_pkt_send(c.handle, copy.data(), (int)copy.size(), c.arg, 0), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(recorder().attempts, c.attempts);
        std::vector<size_t> sent;
        for (auto &s : recorder().sends)
            sent.push_back(s.bytes.size());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(copy, c.frame) << "the caller's frame is only read";
    }
    recorder_scope rec;
    EXPECT_EQ(dl_io_raw_pkt_send(&fh.h, nullptr, 100, &args, 0), -1);
    EXPECT_EQ(recorder().attempts, 0);
}

// pktio send counts the frames on the wire by the segment plan: the count
// is what the send path really puts out, refusals and whole frames included.
TEST(RawSend, PlannedWireFramesAreTheFramesSent)
{
    fake_handle fh;
    send_raw_args_t args = {};
    strcpy(args.dev_name, "veth1");
    // Payload over segment size, rounded up: 2960 over 1400 gives 3, and 2761 is two segments of
    // 1380 and one byte more, so 3 again. Oversize frames that are not IPv4 TCP count 1, since
    // they do go out although the send returns -1. Refused frames and those without payload count
    // 0.
    const struct {
        const char *what;
        std::vector<uint8_t> frame;
        long wire; // frames on the wire
    } cases[] = {
        {"small udp", build_tcp_frame({.payload = 100, .proto = 17}), 1},
        {"1514 tcp whole", build_tcp_frame({.payload = 1460}), 1},
        {"1515 tcp in 2", build_tcp_frame({.payload = 1461}), 2},
        {"2960 bytes in 3", build_tcp_frame({.payload = 2960}), 3},
        {"134 bytes of headers, 1380 a segment", build_tcp_frame({.ip_hl = 60, .tcp_hl = 60, .payload = 2761}), 3},
        {"ip total length 0", build_tcp_frame({.payload = 3000, .ip_len = 0}), 3},
        {"oversize udp whole", build_tcp_frame({.payload = 1600, .proto = 17}), 1},
        {"oversize ipv6 whole", build_tcp_frame({.payload = 1600, .ether_type = 0x86dd}), 1},
        {"no payload", build_tcp_frame({.payload = 0, .trailer = 1600}), 0},
        {"ip total length beyond the frame", build_tcp_frame({.payload = 1500, .ip_len = 40 + 3000}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recorder_scope rec;
        auto copy = c.frame;
        (void)dl_io_raw_pkt_send(&fh.h, copy.data(), (int)copy.size(), &args, 0);
        // The result of the send is not used, because it is -1 both for an oversize UDP frame that
        // went out and for a refused one that did not. Only the recorded sends tell them apart.
        EXPECT_EQ((long)recorder().sends.size(), c.wire);
        // The count is worked out from the frame and its length alone, so it matches the wire only
        // when the sends succeed, as they do here with no errors scripted.
        EXPECT_EQ(raw_send_frames_on_wire(c.frame.data(), (int)c.frame.size()), c.wire);
    }
}

} // namespace
