// SPDX-License-Identifier: BSD-3-Clause
// Broken capture files and settings at and beyond their limits, as tables.
// Each case replays (or starts live capture) in a child process of its own,
// as a host would, and states the messages, the exit status and which
// frames reach the callback. The workers open packet sockets: root only.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "pcap_module.h"
#include "replay_child.h"

// A queue of 2^31 elements is one of the cases: its storage must come back
// as NULL, not end the test under a sanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using bytes = std::vector<uint8_t>;
using pio_test::child_result;
using pio_test::run_child;
using pio_test::temp_dir;

// ---- capture files, written byte by byte -------------------------------------------

void le16(bytes &b, uint16_t v) { b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8)); }
void le32(bytes &b, uint32_t v) { le16(b, (uint16_t)v), le16(b, (uint16_t)(v >> 16)); }

// An IPv4 UDP frame of len bytes whose index is at byte 42.
bytes frame(uint32_t idx, size_t len = 60)
{
    bytes f(len, 0);
    f[12] = 0x08, f[14] = 0x45, f[23] = 17;
    const uint8_t a[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(&f[26], a, 8);
    memcpy(&f[42], &idx, 4);
    return f;
}

struct record {
    uint32_t caplen, wire;
    bytes data;
};
record rec(uint32_t idx, size_t len = 60) { return {(uint32_t)len, (uint32_t)len, frame(idx, len)}; }

bytes pcap_file(const std::vector<record> &recs, uint32_t snaplen = 65535, uint32_t link = 1)
{
    bytes b;
    le32(b, 0xa1b2c3d4), le16(b, 2), le16(b, 4), le32(b, 0), le32(b, 0), le32(b, snaplen), le32(b, link);
    uint32_t t = 1000;
    for (auto &r : recs) {
        le32(b, t++), le32(b, 0), le32(b, r.caplen), le32(b, r.wire);
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

bytes cut(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// pcapng blocks: section header, interface descriptions, enhanced packets.
bytes block(uint32_t type, bytes body)
{
    while (body.size() % 4)
        body.push_back(0);
    bytes b;
    uint32_t len = (uint32_t)body.size() + 12;
    le32(b, type), le32(b, len);
    b.insert(b.end(), body.begin(), body.end());
    le32(b, len);
    return b;
}
bytes shb()
{
    bytes body;
    le32(body, 0x1a2b3c4d), le16(body, 1), le16(body, 0), le32(body, 0xffffffff), le32(body, 0xffffffff);
    return block(0x0a0d0d0a, body);
}
bytes idb(uint16_t link)
{
    bytes body;
    le16(body, link), le16(body, 0), le32(body, 0);
    return block(1, body);
}
bytes epb(uint32_t ifc, uint32_t idx)
{
    bytes f = frame(idx), body;
    le32(body, ifc), le32(body, 0), le32(body, 1000 + idx), le32(body, (uint32_t)f.size()),
        le32(body, (uint32_t)f.size());
    body.insert(body.end(), f.begin(), f.end());
    return block(6, body);
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (auto &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// ---- the child's host ------------------------------------------------------------------

struct host_setup {
    int cap_mode = CAP_MODEL_PCAP_DUMPFILE;
    int workers = 2;   // the setter's argument
    int queue = 16;
    const char *filter = "";
    bool callback = true;
    const char *up_dev = nullptr;
};
host_setup g_setup;

int print_frame(const raw_pkt_t *pkt, unsigned char, int t)
{
    uint32_t idx = 0;
    if (pkt->raw_pkt_len >= 46)
        memcpy(&idx, static_cast<const uint8_t *>(pkt->raw_pkt_data) + 42, 4);
    printf("F w=%d idx=%u len=%d\n", t, idx, pkt->raw_pkt_len);
    return 0;
}

void on_end()
{
    printf("END\n");
    fflush(stdout);
    _exit(0);
}

void start_backend()
{
    printf("SETTERS workers=%d queue=%d filter=%d dev=%d\n", dl_io_set_work_thread_num(g_setup.workers),
           dl_io_set_cap_buf_queue(g_setup.queue), dl_io_set_capture_filter(g_setup.filter),
           g_setup.up_dev ? dl_io_set_capdev_parallel(g_setup.up_dev) : 0);
    dl_io_set_cap_mode(g_setup.cap_mode);
    dl_io_register_cb(g_setup.callback ? print_frame : nullptr);
    dl_io_register_exit_cb(on_end);
    if (dl_io_init(0, nullptr) != 0) {
        printf("INIT FAILED\n");
        fflush(stdout);
        _exit(10);
    }
    printf("INIT workers=%d\n", g_pcap_work_thread_num);
    dl_io_run();
    _exit(11);
}

// "i:len" of every delivered frame, in order of delivery.
std::vector<std::string> delivered(const child_result &r)
{
    std::vector<std::string> v;
    for (auto &l : r.lines())
        if (l.rfind("F ", 0) == 0) {
            auto i = l.find("idx="), n = l.find("len=");
            v.push_back(l.substr(i + 4, l.find(' ', i) - i - 4) + ":" + l.substr(n + 4));
        }
    return v;
}

std::set<int> workers_used(const child_result &r)
{
    std::set<int> s;
    for (auto &l : r.lines())
        if (l.rfind("F w=", 0) == 0)
            s.insert(atoi(l.c_str() + 4));
    return s;
}

#define NEEDS_ROOT()                                                                                   \
    if (!pio_test::is_root())                                                                          \
    GTEST_SKIP() << "needs root (the workers open packet sockets)"

const char OPEN_ERR[] = "\033[1;31;40m[Error]Can't open file:'dumpfile', ";

TEST(HostileCaptures, ReplayedFilesAsATable)
{
    NEEDS_ROOT();
    const bytes three = pcap_file({rec(0), rec(1), rec(2)});
    struct capture_case {
        const char *what;
        bytes file;
        int status;
        std::string message;                // must appear in the output
        std::vector<std::string> frames;    // "index:length", in order (one worker)
    } cases[] = {
        {"empty file", {}, 10, std::string(OPEN_ERR) + "truncated dump file; tried to read 4 file header bytes, only got 0", {}},
        {"file header cut", cut(three, 10), 10,
         std::string(OPEN_ERR) + "truncated dump file; tried to read 24 file header bytes, only got 6", {}},
        {"not a capture at all", bytes(200, 'x'), 10, std::string(OPEN_ERR) + "unknown file format", {}},
        {"record header cut", cut(three, 24 + 2 * 76 + 8), 1,
         "pcap err, truncated dump file; tried to read 16 header bytes, only got 8", {"0:60", "1:60"}},
        {"record data cut", cut(three, 24 + 2 * 76 + 16 + 30), 1,
         "pcap err, truncated dump file; tried to read 60 captured bytes, only got 30", {"0:60", "1:60"}},
        // libpcap cuts a record longer than the file's snapshot length to it.
        {"captured length above the snapshot length", pcap_file({rec(0), rec(1, 200), rec(2)}, 100), 0,
         "[Notice]process dumpfile over!", {"0:60", "1:100", "2:60"}},
        {"captured length above any snapshot length", pcap_file({rec(0), rec(1, 300000), rec(2)}), 1,
         "pcap err, invalid packet capture length 300000, bigger than snaplen of 65535", {"0:60"}},
        {"captured length above the wire length", pcap_file({{60, 40, frame(0)}}), 0,
         "[Notice]process dumpfile over!", {"0:60"}},
        {"link type other than Ethernet: delivered as it is", pcap_file({rec(0), rec(1)}, 65535, 101), 0,
         "[Notice]process dumpfile over!", {"0:60", "1:60"}},
        {"pcapng, two Ethernet interfaces", cat({shb(), idb(1), idb(1), epb(0, 0), epb(1, 1), epb(0, 2), epb(1, 3)}),
         0, "[Notice]process dumpfile over!", {"0:60", "1:60", "2:60", "3:60"}},
        {"pcapng, second interface of another link type",
         cat({shb(), idb(1), epb(0, 0), idb(101), epb(1, 1), epb(0, 2)}), 1,
         "pcap err, an interface has a type 101 different from the type of the first interface", {"0:60"}},
        {"pcapng, packet on an undescribed interface", cat({shb(), idb(1), epb(0, 0), epb(5, 1), epb(0, 2)}), 1,
         "pcap err, a packet arrived on interface 5, but there's no Interface Description Block", {"0:60"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::ofstream(dir.file("dumpfile"), std::ios::binary).write((const char *)c.file.data(), (std::streamsize)c.file.size());
        g_setup = {};
        g_setup.workers = 1; // one worker: delivery order is file order
        auto r = run_child(dir.path, start_backend);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(r.has(c.message)) << r.out;
        EXPECT_EQ(delivered(r), c.frames) << r.out;
        EXPECT_EQ(r.has("END\n"), c.status == 0) << r.out;
    }
}

TEST(HostileSettings, StartUpAfterSettingsAtAndBeyondTheirLimits)
{
    NEEDS_ROOT();
    // 40 frames of 20 conversations: several workers get some.
    std::vector<record> recs;
    for (uint32_t i = 0; i < 40; i++) {
        record r = rec(i);
        r.data[29] = (uint8_t)(1 + i % 20);
        recs.push_back(r);
    }
    const bytes file = pcap_file(recs);
    // A filter of exactly 1023 characters that compiles: only the pair
    // 10.0.0.1 -> 10.0.0.2, 2 of the 40 frames.
    std::string filter = "src host 10.0.0.1 and dst host 10.0.0.2";
    filter += std::string(1023 - filter.size(), ' ');

    struct settings_case {
        const char *what;
        std::function<void(host_setup &)> set;
        const char *setters;   // the setters' results as printed
        int status;
        const char *message;
        int frames;            // delivered
        int workers_created;   // -1: not started
    } cases[] = {
        {"0 workers refused: one worker", [](host_setup &s) { s.workers = 0; }, "workers=-1", 0,
         "INIT workers=1", 40, 1},
        {"-1 workers refused: one worker", [](host_setup &s) { s.workers = -1; }, "workers=-1", 0,
         "INIT workers=1", 40, 1},
        {"129 workers refused: one worker", [](host_setup &s) { s.workers = 129; }, "workers=-1", 0,
         "INIT workers=1", 40, 1},
        {"128 workers", [](host_setup &s) { s.workers = 128; }, "workers=0", 0, "INIT workers=128", 40, 128},
        {"queue depth 0: room for one element", [](host_setup &s) { s.queue = 0; }, "queue=0", 0, "END", 40, 2},
        {"queue depth -1: no queue, the process ends", [](host_setup &s) { s.queue = -1; }, "queue=0", 1,
         "create work queue error, depth -1", 0, -1},
        {"filter of 1023 characters", [&](host_setup &s) { s.filter = filter.c_str(); }, "filter=0", 0, "END", 2,
         2},
        // Refused, but the setting keeps the first 1023 characters: the host
        // that goes on regardless gets them installed.
        {"filter of 1024 characters refused, its first 1023 kept", [&](host_setup &s) {
             static std::string longer = filter + "x";
             s.filter = longer.c_str();
         },
         "filter=-1", 0, "END", 2, 2},
        {"no callback: nothing delivered, the replay still ends", [](host_setup &s) { s.callback = false; },
         "workers=0", 0, "END", 0, 2},
        {"capture mode 7 is live capture: the up device must exist", [](host_setup &s) { s.cap_mode = 7; },
         "workers=0", 10, "[Error]Can't open device:'dumpfile', ", 0, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::ofstream(dir.file("dumpfile"), std::ios::binary).write((const char *)file.data(), (std::streamsize)file.size());
        g_setup = {};
        c.set(g_setup);
        auto r = run_child(dir.path, start_backend, 60); // a hang guard, with room for a loaded machine
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.has(c.setters)) << r.out.substr(0, 3000);
        EXPECT_EQ(r.status, c.status) << r.out.substr(0, 3000);
        EXPECT_TRUE(r.has(c.message)) << r.out.substr(0, 3000);
        EXPECT_EQ((int)delivered(r).size(), c.frames) << r.out.substr(0, 3000);
        int stopped = 0;
        for (auto &l : r.lines())
            stopped += l.rfind("[Info]free_thread_context success", 0) == 0;
        EXPECT_EQ(stopped, c.workers_created < 0 ? 0 : c.workers_created) << r.out.substr(0, 3000);
        if (c.workers_created == 1) {
            EXPECT_EQ(workers_used(r), std::set<int>{0});
        }
    }

    // Storage for 2^31 elements of 72 bytes: whether it can be had depends on
    // the allocator and the kernel's overcommit. Either the start-up ends
    // with the message, or the replay delivers every frame; never a replay
    // that waits for ever.
    {
        SCOPED_TRACE("queue depth INT_MAX");
        temp_dir dir;
        std::ofstream(dir.file("dumpfile"), std::ios::binary).write((const char *)file.data(), (std::streamsize)file.size());
        g_setup = {};
        g_setup.queue = 2147483647;
        auto r = run_child(dir.path, start_backend, 60); // a hang guard, with room for a loaded machine
        EXPECT_FALSE(r.timed_out);
        if (r.status == 1)
            EXPECT_TRUE(r.has("create work queue error, depth 2147483647")) << r.out.substr(0, 3000);
        else
            EXPECT_EQ((int)delivered(r).size(), 40) << r.out.substr(0, 3000);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out.substr(0, 3000);
    }
}

// A live device whose name fits the 31-character setting but not the
// 14-byte address of a packet socket: the capture opens, the workers refuse.
TEST(HostileSettings, LiveDeviceNameTooLongForThePacketSocket)
{
    std::string why;
    if (!pio_test::enter_private_netns(why))
        GTEST_SKIP() << why;
    auto named = [](size_t len) {
        std::string n = pio_test::dev_stem("hs");
        return n + std::string(len - n.size(), 'x');
    };
    struct name_case {
        std::string name;
        int status;
        const char *message;
    } cases[] = {
        {named(13), 0, "RUNNING"}, // fits with its NUL
        {named(14), 1, "cap device name is too long!"},
        {named(15), 1, "cap device name is too long!"}, // the kernel's limit
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pio_test::make_veth(c.name, "hsp" + std::to_string(c.name.size()))) << c.name;
        g_setup = {};
        g_setup.cap_mode = CAP_MODEL_PCAP_ONLINE;
        g_setup.up_dev = c.name.c_str();
        auto r = run_child("/", [] {
            // Live capture never ends by itself: stop once it runs.
            dl_io_set_capdev_parallel(g_setup.up_dev);
            dl_io_set_work_thread_num(1);
            if (dl_io_init(0, nullptr) != 0)
                _exit(10);
            printf("RUNNING\n");
            fflush(stdout);
            _exit(0);
        });
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(r.has(c.message)) << r.out;
    }
}

} // namespace
