// SPDX-License-Identifier: BSD-3-Clause
// TCP segmentation of oversize frames, through a recorder behind the send
// seam: the cut, the rewritten fields, refusals, the retry rule and the log.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "KOVA_runtime_log.h"
#include "pcap_module.h"
#include "send_recorder.h"
#include "tcp_frames.h"
#include "veth_capture.h"

using namespace pio_test;

namespace {

// A first segment of 1400 bytes from here uses 24 numbers up to 2^32 and 1376 beyond it, so the
// second segment must carry sequence number 1376. A sum kept in more than 32 bits would not give
// that.
constexpr uint32_t SEQ_WRAP = 0xffffffffu - 23; // 2^32 - 24

// The host's runtime log, written to a file of the test's own.
struct log_capture {
    std::string path;
    // These initialisers run before the constructor body replaces the two globals, so they hold
    // the outer handle and level. Captures alive at the same time must therefore end in reverse
    // order of creation, as scoped locals do.
    void *saved_handle = g_vorn_log_handle;
    int saved_level = g_vorn_log_level;
    explicit log_capture(int level = 30)
    {
        // mkstemp writes the chosen name into this array, so it has to be a writable copy and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/pio_seglog_XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the unique name is wanted: the log is given the path, not this descriptor.
        close(fd);
        path = tmpl;
        g_vorn_log_handle = KOVA_create_runtime_log_handle(path.c_str(), 0);
        g_vorn_log_level = level;
    }
    ~log_capture()
    {
        // The global is the one place that holds the capture's handle, so it is destroyed before
        // the saved one is put back over it.
        KOVA_destroy_runtime_log_handle(g_vorn_log_handle);
        g_vorn_log_handle = saved_handle;
        g_vorn_log_level = saved_level;
        unlink(path.c_str());
    }
    // Reads the file from its start through a new stream, so each call returns the whole log so
    // far. Tests call it while the log handle is still open, which works only if a record has
    // reached the file when the logging call returns.
    std::string text() const
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

const struct sockaddr *test_addr()
{
    // Static, so that the pointer stays good after the return and threads can share it for
    // reading. The device name sits in sa_data under AF_INET, and the bytes after it are zero,
    // which ends the name.
    static struct sockaddr sa = {AF_INET, {'v', 'e', 't', 'h', '0'}};
    return &sa;
}

// A negative len stands for the frame's own size. A len above that size would claim bytes the copy
// does not have, so callers pass only the default or a smaller value. Descriptor 7 is not opened
// here: it reaches the recorder, where the tests look for it.
int offload(const std::vector<uint8_t> &f, int len = -1)
{
    auto copy = exact_copy(f);
    return sendpacket_tcp_offload(reinterpret_cast<char *>(copy.get()), len < 0 ? (int)f.size() : len, 7,
                                  test_addr());
}

// The two vectors run in parallel, one entry per expected segment, and the payloads add up to
// shape.payload: 1400 + 1400 + 160 = 2960 in the first case. Each sequence number is the one
// before plus the payload before it.
struct cut_case {
    const char *what;
    tcp_frame_shape shape;
    std::vector<int> seg_payloads; // payload bytes of each segment, in order
    std::vector<uint32_t> seqs;    // their sequence numbers
};

TEST(Segment, CutsPayloadAndRewritesLengthAndSequence)
{
    // A segment takes 1400 payload bytes unless its headers leave less room in 1514. Headers of 54
    // bytes give segments of 1454; 114 + 1400 is exactly 1514 and still fits; 134 would make 1534,
    // so the payload drops to 1380. Cases that name no sequence number expect the frame builder's
    // default of 1000.
    const cut_case cases[] = {
        {"three segments", {.payload = 2 * 1400 + 160, .seq = 5000}, {1400, 1400, 160}, {5000, 6400, 7800}},
        {"exactly 1400", {.payload = 1400}, {1400}, {1000}},
        {"1401", {.payload = 1401}, {1400, 1}, {1000, 2400}},
        {"trailer beyond ip length not sent", {.payload = 2000, .trailer = 31}, {1400, 600}, {1000, 2400}},
        {"sequence wraps", {.payload = 1500, .seq = SEQ_WRAP}, {1400, 100}, {SEQ_WRAP, 1376}},
        {"ip and tcp options", {.ip_hl = 24, .tcp_hl = 32, .payload = 3000}, {1400, 1400, 200}, {1000, 2400, 3800}},
        {"114 bytes of headers still take 1400",
         {.ip_hl = 40, .tcp_hl = 60, .payload = 2900},
         {1400, 1400, 100},
         {1000, 2400, 3800}},
        {"ip total length 0 from a segmentation-offload capture",
         {.payload = 3000, .ip_len = 0},
         {1400, 1400, 200},
         {1000, 2400, 3800}},
        // Longest headers: 134 bytes leave 1380 for each segment of 1514.
        {"134 bytes of headers", {.ip_hl = 60, .tcp_hl = 60, .payload = 3000}, {1380, 1380, 240}, {1000, 2380, 3760}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder scope and log for each case keep the sends and messages of one case out
        // of the counts of the next.
        recorder_scope rec;
        log_capture log;
        auto frame = build_tcp_frame(c.shape);
        const int hdr = 14 + c.shape.ip_hl + c.shape.tcp_hl;
        int rc = offload(frame);

        auto &sends = recorder().sends;
        // This has to stop the test on a mismatch, because the loop below indexes seg_payloads and
        // seqs by the number of sends.
        ASSERT_EQ(sends.size(), c.seg_payloads.size());
        // The result is the length of the last segment, not the sum of all: with 54 bytes of
        // headers and a last payload of 160 it is 214.
        EXPECT_EQ(rc, hdr + c.seg_payloads.back());
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < sends.size(); k++) {
            const auto &b = sends[k].bytes;
            // Fatal as well: the header pointers and the joined payload below rely on the segment
            // being this long.
            ASSERT_EQ((int)b.size(), hdr + c.seg_payloads[k]) << "segment " << k;
            EXPECT_LE(b.size(), 1514u);
            EXPECT_EQ(sends[k].fd, 7);
            EXPECT_EQ(sends[k].flags, 0);
            EXPECT_EQ(sends[k].addr_len, 16u);
            EXPECT_EQ(sa_name(sends[k].addr), "veth0");
            const uint8_t *ip = b.data() + 14, *tcp = ip + c.shape.ip_hl;
            // The length is computed for each segment and not taken from the frame, so a frame
            // whose own field is 0 still gives 20 + 20 + 1400 = 1440 here.
            EXPECT_EQ(get16(ip + 2), c.shape.ip_hl + c.shape.tcp_hl + c.seg_payloads[k]) << "segment " << k;
            EXPECT_EQ(get32(tcp + 4), c.seqs[k]) << "segment " << k;
            // Everything else in the headers is the frame's own.
            std::vector<uint8_t> mine(b.begin(), b.begin() + hdr), orig(frame.begin(), frame.begin() + hdr);
            // IP total length (bytes 2 and 3) and header checksum (10 and 11) may differ from the
            // frame, so both sides are zeroed before comparing.
            for (int off : {14 + 2, 14 + 3, 14 + 10, 14 + 11})
                mine[(size_t)off] = orig[(size_t)off] = 0;
            // The same for TCP: sequence number (bytes 4 to 7) and checksum (16 and 17). All other
            // header bytes must match, so segments share the frame's IP identification and TCP
            // flags.
            for (int off : {4, 5, 6, 7, 16, 17})
                mine[(size_t)(14 + c.shape.ip_hl + off)] = orig[(size_t)(14 + c.shape.ip_hl + off)] = 0;
            EXPECT_EQ(mine, orig) << "segment " << k;
            joined.insert(joined.end(), b.begin() + hdr, b.end());
        }
        // Joined in send order, the payloads must give back the frame's payload with no gap or
        // overlap. The end is hdr + payload, so trailer bytes that slipped into a segment would
        // show.
        EXPECT_EQ(joined, std::vector<uint8_t>(frame.begin() + hdr, frame.begin() + hdr + c.shape.payload));
        EXPECT_EQ(log.text(), "");
    }
}

TEST(Segment, NoPayloadSendsNothing)
{
    recorder_scope rec;
    log_capture log;
    // The IP length covers the headers only; the frame's bulk is trailer.
    auto frame = build_tcp_frame({.payload = 0, .trailer = 1600});
    EXPECT_EQ(offload(frame), 0);
    // An IP length of 30 is less than the 40 bytes of IP and TCP headers, which would make the
    // payload -10. That counts as no payload and gives 0, not the -1 of a refused frame.
    auto shorter = build_tcp_frame({.payload = 100, .trailer = 1600, .ip_len = 30});
    EXPECT_EQ(offload(shorter), 0);
    EXPECT_EQ(recorder().attempts, 0);
    EXPECT_EQ(log.text(), "");
}

TEST(Segment, NotIpv4TcpGoesOutWholeAndFails)
{
    std::vector<uint8_t> vlan = build_tcp_frame({.payload = 1600});
    // 802.1Q tag in front of the IPv4 EtherType.
    const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x05};
    // The tag pushes the IPv4 EtherType from offset 12 to 16, so 0x8100 stands where the type is
    // read. The tag is not skipped, and the frame counts as not ip.
    vlan.insert(vlan.begin() + 12, tag, tag + 4);
    const struct {
        const char *what;
        std::vector<uint8_t> frame;
        const char *msg;
    } cases[] = {
        {"ipv6", build_tcp_frame({.payload = 1600, .ether_type = 0x86dd}), "MTU more than 1400, but protocol is not ip!"},
        {"vlan", vlan, "MTU more than 1400, but protocol is not ip!"},
        {"udp", build_tcp_frame({.payload = 1600, .proto = 17}), "MTU more than 1400, but protocol is not tcp!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The message has level 30, so a threshold of 30 lets it through and 31 drops it. The send
        // and the result must be the same either way.
        for (int level : {30, 31}) {
            recorder_scope rec;
            log_capture log(level);
            // The result is -1 even though the whole frame went out, so a caller cannot read -1 as
            // nothing sent.
            EXPECT_EQ(offload(c.frame), -1);
            ASSERT_EQ(recorder().sends.size(), 1u);
            EXPECT_EQ(recorder().sends[0].bytes, c.frame);
            std::string text = log.text();
            if (level == 30) {
                EXPECT_NE(text.find(std::string("[30] vorn/sendpacket: ") + c.msg + "\n"), std::string::npos) << text;
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
            } else {
                EXPECT_EQ(text, "");
            }
        }
    }
    // The whole-frame send is made once, and its failure changes nothing.
    recorder_scope rec;
    // The segment path would try again after ENOBUFS; this one must stop after a single attempt.
    recorder().script = {ENOBUFS};
    EXPECT_EQ(offload(cases[2].frame), -1);
    EXPECT_EQ(recorder().attempts, 1);
}

TEST(Segment, RetryRule)
{
    // The script gives the outcome of each attempt in order, 0 being success, and sends succeed
    // once it is used up. A segment gets four attempts: three errors and a success make 4, plus
    // one for each of the other two segments, so 6. EMSGSIZE ends the call at once. Segments
    // already sent stay sent while the result is -1, and later ones are not tried.
    const struct {
        const char *what;
        std::deque<int> script;
        int attempts;
        int segments_sent;
        int result;
        const char *msg; // nullptr: nothing logged
    } cases[] = {
        {"ENOBUFS x3 then success", {ENOBUFS, ENOBUFS, ENOBUFS}, 4 + 2, 3, 214, nullptr},
        {"mixed transient errors", {EAGAIN, EINTR, ENOMEM}, 4 + 2, 3, 214, nullptr},
        {"ENOBUFS x4", {ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS}, 4, 0, -1, "retry more than 4 times, No buffer space available"},
        {"EMSGSIZE", {EMSGSIZE}, 1, 0, -1, "Message too long"},
        {"EAGAIN then EMSGSIZE", {EAGAIN, EMSGSIZE}, 2, 0, -1, "Message too long"},
        {"second segment fails", {0, EMSGSIZE}, 2, 1, -1, "Message too long"},
        {"third segment exhausts retries", {0, 0, ENOMEM, ENOMEM, ENOMEM, ENOMEM}, 6, 2, -1,
         "retry more than 4 times, Cannot allocate memory"},
    };
    auto frame = build_tcp_frame({.payload = 2 * 1400 + 160});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int level : {30, 31}) {
            recorder_scope rec;
            log_capture log(level);
            recorder().script = c.script;
            EXPECT_EQ(offload(frame), c.result);
            EXPECT_EQ(recorder().attempts, c.attempts);
            // The recorder counts every call in attempts but keeps only the successful ones in
            // sends, so the two differ by the number of failures.
            EXPECT_EQ((int)recorder().sends.size(), c.segments_sent);
            std::string text = log.text();
            if (c.msg != nullptr && level == 30)
                EXPECT_NE(text.find(std::string("vorn/sendpacket: ") + c.msg + "\n"), std::string::npos) << text;
            else
                EXPECT_EQ(text, "");
        }
    }
}

// Frames whose headers or lengths do not fit what they hold are refused
// before a byte is read past them (exact heap copies: the address sanitizer
// sees any overread) and nothing is sent.
TEST(Segment, RefusesFramesThatDoNotHoldWhatTheyClaim)
{
    // The TCP header length is the upper half of byte 12, in 4-byte words: 2 claims 8 bytes and 15
    // claims 60. The frame comes in by value, so the shared one stays intact.
    auto tcp_off = [](std::vector<uint8_t> f, int ip_hl, int words) {
        f[(size_t)(14 + ip_hl + 12)] = (uint8_t)(words << 4);
        return f;
    };
    // Keeps IP version 4 and changes only the header length in words: 4 claims 16 bytes, below the
    // minimum of 20.
    auto ip_words = [](std::vector<uint8_t> f, int words) {
        f[14] = (uint8_t)(0x40 | words);
        return f;
    };
    auto big = build_tcp_frame({.payload = 2000});
    // The sizes in the messages show how far the checks got, since each header's length is known
    // only once the part before it is there. 10 bytes fail against 14, 20 against 14 + 20 = 34, 44
    // against 54, and 80 against 14 + 20 + 60 = 94. An IP total length of 2040 needs 2054 bytes,
    // so a passed length of 1600 fails.
    const struct {
        const char *what;
        std::vector<uint8_t> frame;
        int len; // length passed; -1: the frame's
        const char *msg;
    } cases[] = {
        {"ip length beyond the frame", build_tcp_frame({.payload = 1500, .ip_len = 40 + 3000}), -1,
         "frame of 1554 bytes too short for ip total length 3040"},
        {"caller's length shorter than ip length", big, 1600, "frame of 1600 bytes too short for ip total length 2040"},
        {"ip header below 20", ip_words(big, 4), -1, "ip header length 16 below 20"},
        {"tcp header below 20", tcp_off(big, 20, 2), -1, "tcp header length 8 below 20"},
        {"tcp header cut off", std::vector<uint8_t>(big.begin(), big.begin() + 14 + 20 + 10), -1,
         "frame of 44 bytes too short for its headers of 54 bytes"},
        {"tcp options run past the frame", tcp_off(std::vector<uint8_t>(big.begin(), big.begin() + 80), 20, 15), -1,
         "frame of 80 bytes too short for its headers of 94 bytes"},
        {"ip header cut off", std::vector<uint8_t>(big.begin(), big.begin() + 20), -1,
         "frame of 20 bytes too short for its headers of 34 bytes"},
        {"not even an ethernet header", std::vector<uint8_t>(big.begin(), big.begin() + 10), -1,
         "frame of 10 bytes too short for its headers of 14 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto &frame = c.frame;
        recorder_scope rec;
        log_capture log;
        const int len = c.len < 0 ? (int)frame.size() : c.len;
        // Cut to the passed length, so that the allocation ends where the caller says the frame
        // ends, also in the case that passes 1600 for a longer frame.
        auto copy = exact_copy(std::vector<uint8_t>(frame.begin(), frame.begin() + len));
        EXPECT_EQ(sendpacket_tcp_offload(reinterpret_cast<char *>(copy.get()), len, 7, test_addr()), -1);
        EXPECT_EQ(recorder().attempts, 0);
        EXPECT_NE(log.text().find(std::string("vorn/sendpacket: ") + c.msg + "\n"), std::string::npos) << log.text();
    }
}

// Segmentation keeps all its state in the call: threads that cut frames at
// the same time see only their own segments (the thread sanitizer watches).
std::atomic<long> concurrent_bad{0}, concurrent_sent{0};
// Replaces the recorder while threads run. It touches nothing shared but the two atomics, and
// reports each send as complete so that no retry adds to the count.
ssize_t checking_sendto(int fd, const void *buf, size_t len, int, const struct sockaddr *, socklen_t)
{
    // Thread t sends on fd t frames numbered from t * 100000.
    const auto *b = static_cast<const uint8_t *>(buf);
    // The fixed offset 38 holds because these frames have a 20-byte IP header.
    const uint32_t seq = get32(b + 14 + 20 + 4);
    // A thread's own segments start 0, 1400 and 2800 after its base. One from thread 2 sent on
    // descriptor 1 would be off by 100000, which leaves 600 when divided by 1400, and is counted
    // as bad.
    if ((seq - (uint32_t)fd * 100000u) % 1400u != 0 || len > 1514)
        concurrent_bad++;
    concurrent_sent++;
    return (ssize_t)len;
}

TEST(Segment, ConcurrentCallsShareNothing)
{
    // The seam is a plain global pointer, so it is changed before the first thread starts and put
    // back after the last has joined.
    pio_sendto_fn saved = pio_sendto;
    pio_sendto = checking_sendto;
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; t++)
        threads.emplace_back([t] {
            // Each thread owns its frame and cuts the same buffer 200 times.
            auto f = build_tcp_frame({.payload = 2 * 1400 + 160, .seq = (uint32_t)t * 100000u});
            for (int i = 0; i < 200; i++)
                EXPECT_EQ(sendpacket_tcp_offload(reinterpret_cast<char *>(f.data()), (int)f.size(), t, test_addr()),
                          214);
        });
    for (auto &th : threads)
        th.join();
    pio_sendto = saved;
    // Four threads, 200 calls each and three segments a call make 2400 sends.
    EXPECT_EQ(concurrent_sent.load(), 4 * 200 * 3);
    EXPECT_EQ(concurrent_bad.load(), 0);
}

// Checksums judged by an independent reader: the recorded segments go into
// a capture file and tshark checks both checksums of each.
TEST(Segment, ChecksumsValidForTshark)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark not installed";
    recorder_scope rec;
    // Each payload leaves an odd last segment: 161 bytes, then 1299 of 4099, then 41 of 2801 with
    // 1380 a segment. A TCP checksum over an odd length has to pad the last byte with zero, and
    // the second shape also wraps its sequence numbers.
    std::vector<tcp_frame_shape> shapes = {
        {.payload = 2 * 1400 + 161, .seq = 77},
        {.ip_hl = 24, .tcp_hl = 32, .payload = 4099, .seq = SEQ_WRAP},
        {.ip_hl = 60, .tcp_hl = 60, .payload = 2801},
    };
    size_t expected = 0;
    for (auto &s : shapes) {
        auto f = build_tcp_frame(s);
        ASSERT_GT(offload(f), 0);
        // The planned count, 3 for each shape, is also checked against the real sends below.
        expected += (size_t)sendpacket_segment_count(s.payload, 14 + s.ip_hl + s.tcp_hl);
    }
    ASSERT_EQ(recorder().sends.size(), expected);

    char path[] = "/tmp/pio_segcsum_XXXXXX";
    close(mkstemp(path));
    std::vector<std::vector<uint8_t>> segs;
    for (auto &s : recorder().sends)
        segs.push_back(s.bytes);
    ASSERT_TRUE(write_pcap(path, segs));
    // One row for each segment, with the IP and the TCP status, where 1 is tshark's value for a
    // good checksum. Comparing the whole list also fails if a segment is missing from the output.
    EXPECT_EQ(tshark_checksum_status(path), std::vector<std::string>(expected, "1\t1"));
    unlink(path);
}

} // namespace
