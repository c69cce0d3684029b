// SPDX-License-Identifier: BSD-3-Clause
// Start-up and replay end to end inside the back end: dl_io_init, dl_io_run,
// the capture thread, the intake, the workers and the end-of-replay sequence,
// each run in a child process of its own on a capture file made here.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "packet_io_services.h"
#include "pcap_module.h"
#include "replay_child.h"
#include "replay_shard.h"

namespace {

using pio_test::child_result;
using pio_test::run_child;
using pio_test::temp_dir;

// Builds capture files, replays them through the back end in a child process and judges the text
// the child prints. udp4 makes frames that carry an index, write_pcap stores them as "dumpfile" in
// a temporary directory, and start_backend, run inside the child, applies g_setup, then calls init
// and run. There print_frame writes one line for a frame and on_exit_cb ends the process; the
// parent picks the lines apart with frame_lines and field. g_setup must be filled before
// run_child. The exit status tells the outcome: 0 from the exit callback, 10 for a refused init,
// 11 if dl_io_run returns.
struct frame {
    std::vector<uint8_t> bytes;
    uint32_t wire_len = 0; // 0: the captured length
    timeval ts{};
};

// An IPv4 UDP frame between 10.0.0.a and 10.0.0.b carrying idx.
frame udp4(uint8_t a, uint8_t b, uint32_t idx, size_t len = 64)
{
    // len must be at least 34, because the destination address ends at byte 33; the index is
    // stored from 46 bytes up. Ports stay zero, so two flows differ by their addresses alone.
    frame f;
    f.bytes.assign(len, 0);
    uint8_t *p = f.bytes.data();
    p[12] = 0x08, p[13] = 0x00;
    p[14] = 0x45, p[23] = 17;
    uint8_t src[4] = {10, 0, 0, a}, dst[4] = {10, 0, 0, b};
    memcpy(p + 26, src, 4);
    memcpy(p + 30, dst, 4);
    if (len >= 46)
        memcpy(p + 42, &idx, 4);
    f.ts = {1000 + (time_t)idx, (suseconds_t)(idx % 1000000)};
    return f;
}

void write_pcap(const std::string &path, const std::vector<frame> &frames, int snaplen = 65535)
{
    // No capture is opened here: the handle just supplies the link type and snapshot length for
    // the file header.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, snaplen);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(d, nullptr);
    for (auto &f : frames) {
        pcap_pkthdr h{};
        h.ts = f.ts;
        h.caplen = (bpf_u_int32)f.bytes.size();
        h.len = f.wire_len ? f.wire_len : h.caplen;
        pcap_dump(reinterpret_cast<u_char *>(d), &h, f.bytes.data());
    }
    // Closing flushes the records to the file, which must happen before the child opens it.
    pcap_dump_close(d);
    pcap_close(dead);
}

// ---- the child's host ------------------------------------------------------------
struct host_setup {
    // The defaults replay with one worker, which makes the output follow file order. Tests that
    // use g_setup assign {} first so that no setting carries over from an earlier run.
    int cap_mode = CAP_MODEL_PCAP_DUMPFILE;
    int topology = TOPOLOGY_PARALLEL_DEFAULT;
    int workers = 1;
    int queue = 10000;
    int cap_level = CAP_LEVEL_MAC;
    const char *filter = "";
    int callback_sleep_us = 0;
    bool print_records = true;
};

host_setup g_setup;

int print_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    if (g_setup.callback_sleep_us)
        usleep((useconds_t)g_setup.callback_sleep_us);
    if (!g_setup.print_records)
        return 0;
    uint32_t idx = 0;
    if (pkt->raw_pkt_len >= 46)
        memcpy(&idx, static_cast<const uint8_t *>(pkt->raw_pkt_data) + 42, 4);
    bool ptrs = pkt->raw_pkt_data == pkt->__lib_raw_pkt_data && pkt->raw_pkt_data == pkt->io_lib_pkt_reference;
    // One printf for the whole record keeps lines intact when several workers print at once,
    // because stdio locks the stream for each call.
    printf("F w=%d dir=%d idx=%u len=%d liblen=%d magic=%x level=%d hash=%u ptrs=%d ts=%ld.%06ld\n", t, dir, idx,
           pkt->raw_pkt_len, pkt->__lib_raw_pkt_len, pkt->magic_num, (int)pkt->low_layer_type, pkt->hd_hash,
           ptrs ? 1 : 0, (long)pkt->raw_pkt_ts.tv_sec, (long)pkt->raw_pkt_ts.tv_usec);
    return 1;
}

void on_exit_cb()
{
    printf("EXIT_CB app_drop0=%ld lib_drop=%ld\n", dl_io_get_app_drop_num(0), dl_io_get_lib_drop_num());
    // _exit does not flush stdio, so lines still buffered would be lost without this.
    fflush(stdout);
    _exit(0);
}

// Sets the module up as g_setup says, then init and run.
void start_backend()
{
    // All settings come before dl_io_init: once it has succeeded, dl_io_set_work_thread_num, for
    // one, returns -1.
    dl_io_set_cap_mode(g_setup.cap_mode);
    dl_io_set_topology_mode(g_setup.topology);
    dl_io_set_work_thread_num(g_setup.workers);
    dl_io_set_cap_buf_queue(g_setup.queue);
    dl_io_set_cap_level(g_setup.cap_level);
    dl_io_set_capture_filter(g_setup.filter);
    dl_io_register_cb(print_frame);
    dl_io_register_exit_cb(on_exit_cb);
    int r = dl_io_init(0, nullptr);
    printf("INIT=%d up_handle=%d\n", r, pcap_up_handle != nullptr);
    if (r != 0)
        _exit(10);
    dl_io_run();
    printf("RUN_RETURNED\n");
    // A replay must end in the exit callback, so coming back here gets a status of its own.
    _exit(11);
}

// rfind with position 0 is a prefix test. The blank after F keeps out lines such as FIRST=0 and
// FROZEN=-1.
std::vector<std::string> frame_lines(const child_result &r)
{
    std::vector<std::string> v;
    for (auto &l : r.lines())
        if (l.rfind("F ", 0) == 0)
            v.push_back(l);
    return v;
}

// The blank before the key keeps "len" from matching inside "liblen". A missing key gives -1. atoi
// reads decimal, so the hexadecimal magic has to be checked as text.
int field(const std::string &line, const char *key)
{
    auto p = line.find(std::string(" ") + key + "=");
    return p == std::string::npos ? -1 : atoi(line.c_str() + p + strlen(key) + 2);
}

// ---- start-up -------------------------------------------------------------------

TEST(StartUp, RefusalsAsATable)
{
    // The two topology rows have a valid file, so the topology is the one reason left to refuse.
    struct row {
        const char *what;
        int topology;
        bool with_file;
        const char *message;
    } rows[] = {
        {"replay in 4114", 4114, true, "\033[1;31;40m[Error]cap_mode is 2, but topology is serial!\033[0m"},
        {"replay in 4370", 4370, true, "\033[1;31;40m[Error]cap_mode is 2, but topology is serial!\033[0m"},
        {"missing dumpfile", 8209, false, "\033[1;31;40m[Error]Can't open file:'dumpfile', "},
    };
    for (auto &r : rows) {
        temp_dir dir;
        if (r.with_file)
            write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0)});
        g_setup = {};
        g_setup.topology = r.topology;
        auto res = run_child(dir.path, start_backend);
        EXPECT_EQ(res.status, 10) << r.what << "\n" << res.out;
        EXPECT_TRUE(res.has(r.message)) << r.what << "\n" << res.out;
        EXPECT_TRUE(res.has("INIT=-1 up_handle=0")) << r.what << "\n" << res.out;
        EXPECT_TRUE(frame_lines(res).empty()) << r.what;
    }
}

TEST(StartUp, ReplayOpensDumpfileWhateverTheDeviceName)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0), udp4(2, 1, 1)});
    g_setup = {};
    auto res = run_child(dir.path, [] {
        dl_io_set_capdev_parallel("not-a-file");
        start_backend();
    });
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(frame_lines(res).size(), 2u) << res.out;
}

TEST(StartUp, SecondInitAndRunWithoutInit)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0)});
    auto res = run_child(dir.path, [] {
        dl_io_run(); // no init yet: refuses and returns
        printf("AFTER_RUN\n");
        dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
        printf("FIRST=%d\n", dl_io_init(0, nullptr));
        // A refused second init must not undo the first: the thread count is still frozen
        // afterwards.
        printf("SECOND=%d\n", dl_io_init(0, nullptr));
        printf("FROZEN=%d\n", dl_io_set_work_thread_num(4));
        fflush(stdout);
        _exit(0);
    });
    EXPECT_TRUE(res.has("[Error]dl_io_run needs a successful dl_io_init first")) << res.out;
    EXPECT_TRUE(res.has("AFTER_RUN\n")) << res.out;
    EXPECT_TRUE(res.has("FIRST=0\n")) << res.out;
    EXPECT_TRUE(res.has("[Error]dl_io_init has already succeeded")) << res.out;
    EXPECT_TRUE(res.has("SECOND=-1\n")) << res.out;
    EXPECT_TRUE(res.has("FROZEN=-1\n")) << res.out;
}

TEST(StartUp, FilterThatDoesNotCompileLeavesReplayUnfiltered)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0), udp4(3, 4, 1), udp4(5, 6, 2)});
    g_setup = {};
    // The unbalanced parentheses make the compile fail; init still returns 0 and all three frames
    // arrive.
    g_setup.filter = "bogus((";
    auto res = run_child(dir.path, start_backend);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(res.has("Compile pcap filter 'bogus((' error:")) << res.out;
    EXPECT_TRUE(res.has("INIT=0")) << res.out;
    EXPECT_EQ(frame_lines(res).size(), 3u) << res.out;
}

TEST(StartUp, FilterKeepsOnlyMatchingFrames)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0), udp4(3, 4, 1), udp4(1, 2, 2), udp4(2, 1, 3)});
    g_setup = {};
    // host matches either end, so index 3, which has the address as its destination, stays, and
    // index 1, which has it at neither end, goes.
    g_setup.filter = "host 10.0.0.1";
    auto res = run_child(dir.path, start_backend);
    EXPECT_EQ(res.status, 0) << res.out;
    auto f = frame_lines(res);
    ASSERT_EQ(f.size(), 3u) << res.out;
    for (auto &l : f)
        EXPECT_NE(field(l, "idx"), 1) << l;
}

// ---- the replay ---------------------------------------------------------------------

TEST(Replay, RecordFieldsAndShortFrames)
{
    temp_dir dir;
    std::vector<frame> frames;
    frame tiny;
    tiny.bytes.assign(14, 0xee); // nothing beyond Ethernet: ignored
    tiny.ts = {1, 0};
    frames.push_back(tiny);
    frame fifteen = tiny;
    fifteen.bytes.assign(15, 0x11); // accepted
    frames.push_back(fifteen);
    frames.push_back(udp4(1, 2, 7, 100));
    frame cut = udp4(1, 2, 8, 96);
    cut.wire_len = 1500; // cut by the snapshot length
    frames.push_back(cut);
    write_pcap(dir.file("dumpfile"), frames);

    g_setup = {};
    // Each record must show this configured level as 13, even the 15 bytes of filler, so it does
    // not come from the frame's contents.
    g_setup.cap_level = CAP_LEVEL_IPV6;
    auto res = run_child(dir.path, start_backend);
    EXPECT_EQ(res.status, 0) << res.out;
    auto f = frame_lines(res);
    ASSERT_EQ(f.size(), 3u) << res.out;
    int lens[] = {15, 100, 96};
    for (size_t i = 0; i < f.size(); i++) {
        EXPECT_EQ(field(f[i], "len"), lens[i]) << f[i];
        EXPECT_EQ(field(f[i], "liblen"), lens[i]) << f[i];
        EXPECT_NE(f[i].find("magic=f1e2d3c4"), std::string::npos) << f[i];
        EXPECT_EQ(field(f[i], "level"), 13) << f[i];
        EXPECT_EQ(field(f[i], "hash"), 0) << f[i];
        EXPECT_EQ(field(f[i], "ptrs"), 1) << f[i];
        EXPECT_EQ(field(f[i], "dir"), 0) << f[i];
        EXPECT_EQ(field(f[i], "w"), 0) << f[i];
    }
    // f[1] is the frame with index 7, since the 14-byte one is dropped and the 15-byte one comes
    // first.
    EXPECT_NE(f[1].find("ts=1007.000007"), std::string::npos) << f[1];
    EXPECT_TRUE(res.has("EXIT_CB app_drop0=0 lib_drop=0")) << res.out;
}

TEST(Replay, EmptyFileRunsTheEndSequenceAtOnce)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {});
    g_setup = {};
    g_setup.workers = 3;
    auto res = run_child(dir.path, start_backend);
    EXPECT_EQ(res.status, 0) << res.out;
    // notice, every worker's line, the all-clear, then the exit callback
    std::vector<std::string> seq;
    for (auto &l : res.lines())
        if (l != "INIT=0 up_handle=1")
            seq.push_back(l);
    ASSERT_EQ(seq.size(), 6u) << res.out;
    EXPECT_EQ(seq[0], "\033[32m[Notice]process dumpfile over!\033[0m");
    // Workers may finish in any order, so their three lines are compared as a set; the lines
    // around them have fixed places.
    std::set<std::string> workers(seq.begin() + 1, seq.begin() + 4);
    EXPECT_EQ(workers, (std::set<std::string>{"[Info]free_thread_context success, tid:0",
                                              "[Info]free_thread_context success, tid:1",
                                              "[Info]free_thread_context success, tid:2"}));
    EXPECT_EQ(seq[4], "[Info]clear all context success.");
    EXPECT_EQ(seq[5].rfind("EXIT_CB", 0), 0u) << seq[5];
}

TEST(Replay, EveryFrameOnceInFileOrderPerWorkerAndFlowsStayTogether)
{
    temp_dir dir;
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 3000; i++) {
        // 37 and 23 share no factor, so each of the 851 address pairs comes back every 851 frames.
        // As 851 is odd, the direction flips each time: frame 0 goes from 100 to 1, frame 851 from
        // 1 to 100. Both directions of each pair thus occur within 3000 frames and must meet on
        // one worker.
        uint8_t a = (uint8_t)(1 + i % 37), b = (uint8_t)(100 + i % 23);
        frames.push_back(i % 2 ? udp4(a, b, i) : udp4(b, a, i));
    }
    write_pcap(dir.file("dumpfile"), frames);
    g_setup = {};
    g_setup.workers = 5;
    auto res = run_child(dir.path, start_backend);
    ASSERT_EQ(res.status, 0) << res.out.substr(0, 2000);
    auto f = frame_lines(res);
    ASSERT_EQ(f.size(), frames.size());
    std::map<int, int> last_idx;
    std::map<std::pair<int, int>, int> pair_worker;
    std::set<int> seen;
    int last_line = -1;
    auto lines = res.lines();
    for (auto &l : f) {
        int w = field(l, "w"), idx = field(l, "idx");
        // Together with the count above, unique indexes show that no frame was lost or doubled.
        ASSERT_TRUE(seen.insert(idx).second) << "delivered twice: " << l;
        // Order is checked within a worker; lines of different workers interleave freely.
        if (last_idx.count(w)) {
            EXPECT_GT(idx, last_idx[w]) << "out of order on worker " << w;
        }
        last_idx[w] = idx;
        uint8_t a = (uint8_t)(1 + idx % 37), b = (uint8_t)(100 + idx % 23);
        auto key = std::make_pair((int)a, (int)b);
        // emplace leaves an existing entry alone, so it->second is the worker that first saw the
        // pair.
        auto it = pair_worker.emplace(key, w).first;
        EXPECT_EQ(it->second, w) << "pair on two workers: " << l;
    }
    // Without this, a back end that used one worker for everything would pass the pair check
    // trivially.
    EXPECT_GT(last_idx.size(), 1u) << "every flow went to one worker";
    // The exit callback comes after every frame.
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("F ", 0) == 0)
            last_line = (int)i;
        else if (lines[i].rfind("EXIT_CB", 0) == 0) {
            EXPECT_GT((int)i, last_line);
        }
    }
}

TEST(Replay, NothingIsLostUnderBackPressure)
{
    temp_dir dir;
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 400; i++)
        frames.push_back(udp4((uint8_t)(i % 7), (uint8_t)(50 + i % 5), i));
    write_pcap(dir.file("dumpfile"), frames);
    for (int use_kova_sleep : {0, 1}) {
        g_setup = {};
        g_setup.workers = 2;
        // A queue of 1 and 300 us per frame make the capture side outrun the workers, so it has to
        // wait or drop; both drop counters must stay 0.
        g_setup.queue = 1;
        g_setup.callback_sleep_us = 300;
        auto res = run_child(dir.path, [use_kova_sleep] {
            g_use_KOVA_sleep_sw = use_kova_sleep;
            start_backend();
        });
        EXPECT_EQ(res.status, 0) << res.out.substr(0, 2000);
        EXPECT_EQ(frame_lines(res).size(), frames.size()) << "KOVA_sleep " << use_kova_sleep;
        EXPECT_TRUE(res.has("EXIT_CB app_drop0=0 lib_drop=0")) << res.out.substr(res.out.size() - 200);
        // The end of the file, then each worker's last frames before its
        // clean-up line, then the final line and the exit callback.
        int notice = -1, cleared = -1, exit_cb = -1;
        // Positions in the output stand for time. A marker that was not seen stays -1 and fails
        // the comparisons below.
        std::map<int, int> last_frame, worker_done;
        auto lines = res.lines();
        for (int i = 0; i < (int)lines.size(); i++) {
            const std::string &l = lines[i];
            if (l.find("[Notice]process dumpfile over!") != std::string::npos)
                notice = i;
            else if (l.rfind("F ", 0) == 0)
                last_frame[field(l, "w")] = i;
            else if (l.rfind("[Info]free_thread_context success, tid:", 0) == 0)
                worker_done[atoi(l.c_str() + l.find(':') + 1)] = i;
            else if (l == "[Info]clear all context success.")
                cleared = i;
            else if (l.rfind("EXIT_CB", 0) == 0)
                exit_cb = i;
        }
        ASSERT_GE(notice, 0);
        ASSERT_EQ(worker_done.size(), 2u);
        for (auto [w, at] : worker_done) {
            // last_frame[w] yields 0 for a worker without frames; the comparison still holds, as
            // its clean-up line comes after the notice.
            EXPECT_GT(at, last_frame[w]) << "worker " << w << " cleaned up before its last frame";
            EXPECT_GT(at, notice);
            EXPECT_GT(cleared, at);
        }
        EXPECT_GT(exit_cb, cleared);
    }
}

// Failed frame copies: a replay waits for memory rather than lose a frame;
// memory that never comes back (the process at its limit, no worker holding
// a frame to free) ends it with status 1 and a line that says so, every
// frame copied before delivered, instead of waiting for ever.
TEST(Replay, FailedAllocationWaitsForMemoryThatCanCome)
{
    temp_dir dir;
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 50; i++)
        frames.push_back(udp4(1, 2, i));
    write_pcap(dir.file("dumpfile"), frames);
    static void *(*const every_third_fails)(size_t) = [](size_t n) -> void * {
        static int calls;
        return ++calls % 3 == 0 ? nullptr : malloc(n);
    };
    static void *(*const none_after_20)(size_t) = [](size_t n) -> void * {
        static int calls;
        return ++calls > 20 ? nullptr : malloc(n);
    };
    const struct {
        const char *what;
        void *(*alloc)(size_t);
        int status;
        size_t delivered;
        const char *says;
    } rows[] = {
        {"every third fails", every_third_fails, 0, frames.size(), "EXIT_CB"},
        {"none after 20", none_after_20, 1, 20,
         "[Error]Can't allocate 64 bytes for a frame copy: out of memory, and no worker holds a frame to free"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        g_setup = {};
        static void *(*alloc)(size_t);
        alloc = r.alloc;
        auto res = run_child(dir.path, [] {
            pio_frame_store_bytes = 0; // every copy through the seam
            pio_frame_alloc = alloc;
            start_backend();
        });
        EXPECT_EQ(res.status, r.status) << res.out;
        EXPECT_TRUE(res.has(r.says)) << res.out;
        EXPECT_EQ(res.has("EXIT_CB"), r.status == 0) << res.out;
        EXPECT_EQ(frame_lines(res).size(), r.delivered) << res.out;
    }
}

TEST(Replay, TruncatedFileEndsWithTheCaptureError)
{
    temp_dir dir;
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 10; i++)
        frames.push_back(udp4(1, 2, i, 100));
    write_pcap(dir.file("dumpfile"), frames);
    // Cut the file in the middle of the last record.
    struct stat st;
    ASSERT_EQ(stat(dir.file("dumpfile").c_str(), &st), 0);
    // A record is a 16-byte header and 100 data bytes, so the last one keeps its header and 50 of
    // its bytes. libpcap reports that as an error, not as end of file.
    ASSERT_EQ(truncate(dir.file("dumpfile").c_str(), st.st_size - 50), 0);
    g_setup = {};
    auto res = run_child(dir.path, start_backend);
    // Status 1 is neither the exit callback's 0 nor start_backend's 10 or 11: the capture error
    // ends the process by itself.
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_TRUE(res.has("pcap err, ")) << res.out;
    EXPECT_FALSE(res.has("EXIT_CB")) << res.out;
    // Every frame before the cut still reaches the callback.
    EXPECT_EQ(frame_lines(res).size(), 9u);
}

// ---- the replay's own reader against libpcap's ------------------------------------
// A classic pcap file written byte by byte: either byte order, micro- or
// nanosecond time stamps, any version, snapshot and record lengths.
struct raw_pcap {
    bool big_endian = false, nanoseconds = false;
    uint16_t minor = 4;
    uint32_t snaplen = 65535;
    std::string bytes;

    void put32(uint32_t v)
    {
        if (big_endian)
            v = __builtin_bswap32(v);
        bytes.append(reinterpret_cast<const char *>(&v), 4);
    }
    void put16(uint16_t v)
    {
        if (big_endian)
            v = __builtin_bswap16(v);
        bytes.append(reinterpret_cast<const char *>(&v), 2);
    }
    void header()
    {
        put32(nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
        put16(2), put16(minor);
        put32(0), put32(0), put32(snaplen), put32(DLT_EN10MB);
    }
    void record(const frame &f, uint32_t caplen_field = 0)
    {
        put32((uint32_t)f.ts.tv_sec);
        put32((uint32_t)f.ts.tv_usec * (nanoseconds ? 1000u : 1u) + (nanoseconds ? 999u : 0u));
        put32(caplen_field ? caplen_field : (uint32_t)f.bytes.size());
        put32(f.wire_len ? f.wire_len : (uint32_t)f.bytes.size());
        bytes.append(reinterpret_cast<const char *>(f.bytes.data()), f.bytes.size());
    }
    void write(const std::string &path) const
    {
        FILE *o = fopen(path.c_str(), "wb");
        ASSERT_NE(o, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), o);
        fclose(o);
    }
};

// Frames of 15 to 1514 bytes over many pairs, a few megabytes in all, so
// that records straddle the reader's windows.
std::vector<frame> varied_frames(uint32_t n)
{
    std::vector<frame> v;
    for (uint32_t i = 0; i < n; i++) {
        frame f = udp4((uint8_t)(1 + i % 29), (uint8_t)(200 + i % 13), i, 60 + (i * 7919u) % 1455);
        if (i % 97 == 0)
            f.bytes.resize(15); // the shortest a replay delivers
        f.ts = {1500000000 + (time_t)i, (suseconds_t)((i * 37u) % 1000000)};
        v.push_back(f);
    }
    return v;
}

struct reader_run {
    child_result res;
    std::vector<std::string> frames; // sorted: workers interleave
    bool window = false;             // the reader was open after dl_io_init
};

reader_run replay_with_reader(const temp_dir &dir, bool window, const char *filter = "")
{
    static bool on;
    static const char *filt;
    on = window;
    filt = filter;
    reader_run r;
    r.res = run_child(dir.path, [] {
        pio_replay_window_on = on;
        g_setup = {};
        g_setup.workers = 3;
        g_setup.queue = 64;
        g_setup.filter = filt;
        dl_io_set_cap_mode(g_setup.cap_mode);
        dl_io_set_work_thread_num(g_setup.workers);
        dl_io_set_cap_buf_queue(g_setup.queue);
        dl_io_set_capture_filter(g_setup.filter);
        dl_io_register_cb(print_frame);
        dl_io_register_exit_cb(on_exit_cb);
        if (dl_io_init(0, nullptr) != 0)
            _exit(10);
        printf("WINDOW=%d\n", pio_replay_window_active() ? 1 : 0);
        dl_io_run();
        _exit(11);
    });
    r.frames = frame_lines(r.res);
    std::sort(r.frames.begin(), r.frames.end());
    r.window = r.res.has("WINDOW=1");
    return r;
}

// Every kind of file the reader takes, or hands to libpcap part-way or
// whole: the same frames (bytes' index, lengths, time stamps, worker), the
// same end and the same error as libpcap reading it alone.
TEST(ReplayReader, FrameByFrameAsLibpcapReadsIt)
{
    const std::vector<frame> frames = varied_frames(6000);
    struct row {
        const char *what;
        bool big_endian, nanoseconds;
        uint16_t minor;
        uint32_t snaplen;
        int oversize_at;    // a record longer than the snapshot (libpcap cuts it), -1: none
        long cut_bytes;     // bytes cut off the end of the file
        const char *filter;
        bool window;        // the reader takes the file (at first)
        int status;
        bool odd_stamps = false; // seconds past 2038, fractions out of range
        bool odd_lengths = false; // wire lengths below the captured ones
    } rows[] = {
        {"plain", false, false, 4, 65535, -1, 0, "", true, 0},
        {"nanoseconds", false, true, 4, 65535, -1, 0, "", true, 0},
        {"big-endian", true, false, 4, 65535, -1, 0, "", true, 0},
        {"big-endian nanoseconds", true, true, 4, 65535, -1, 0, "", true, 0},
        {"filter", false, false, 4, 65535, -1, 0, "host 10.0.0.3 or len > 1000", true, 0},
        {"longer than the snapshot", false, false, 4, 1000, 3000, 0, "", true, 0},
        {"cut in a record", false, false, 4, 65535, -1, 100, "", true, 1},
        {"cut in a record header", false, false, 4, 65535, -1, -6, "", true, 1},
        {"version 2.3", false, false, 3, 65535, -1, 0, "", false, 0},
        {"snapshot 262144", false, false, 4, 262144, -1, 0, "", true, 0},
        {"odd stamps", false, false, 4, 65535, -1, 0, "", true, 0, true},
        {"odd stamps, nanoseconds", false, true, 4, 65535, -1, 0, "", true, 0, true},
        {"odd stamps, big-endian", true, false, 4, 65535, -1, 0, "", true, 0, true},
        {"odd stamps, big-endian nanoseconds", true, true, 4, 65535, -1, 0, "", true, 0, true},
        {"wire lengths below the captured", false, false, 4, 65535, -1, 0, "len > 100", true, 0, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        raw_pcap f;
        f.big_endian = r.big_endian;
        f.nanoseconds = r.nanoseconds;
        f.minor = r.minor;
        f.snaplen = r.snaplen;
        f.header();
        for (size_t i = 0; i < frames.size(); i++) {
            frame fr = frames[i];
            if ((int)i == r.oversize_at)
                fr = udp4(1, 2, (uint32_t)i, 1400); // caplen 1400 > snapshot 1000
            else if (fr.bytes.size() > r.snaplen)
                fr.bytes.resize(r.snaplen);
            if (r.odd_lengths && i % 2)
                fr.wire_len = 1 + (uint32_t)i % 90;
            if (r.odd_stamps)
                fr.ts = {(time_t)(0xF0000000u + (uint32_t)i),
                         (suseconds_t)(i % 3 == 0 ? 0x80000001u : i % 3 == 1 ? 0xFFFFFFFFu : 1999999u)};
            f.record(fr);
        }
        if (r.cut_bytes > 0) {
            f.bytes.resize(f.bytes.size() - (size_t)r.cut_bytes);
        } else if (r.cut_bytes < 0) {
            frame tail = udp4(1, 2, 99999);
            f.record(tail);
            f.bytes.resize(f.bytes.size() - tail.bytes.size() - 16 + (size_t)(-r.cut_bytes) + 4);
        }
        f.write(dir.file("dumpfile"));
        const reader_run lib = replay_with_reader(dir, false, r.filter);
        const reader_run own = replay_with_reader(dir, true, r.filter);
        EXPECT_FALSE(lib.window);
        EXPECT_EQ(own.window, r.window);
        EXPECT_EQ(lib.res.status, r.status) << lib.res.out.substr(0, 1000);
        EXPECT_EQ(own.res.status, r.status) << own.res.out.substr(0, 1000);
        EXPECT_GT(lib.frames.size(), r.cut_bytes != 0 ? 5000u : (r.filter[0] ? 500u : 5900u));
        EXPECT_EQ(own.frames, lib.frames);
        auto err_line = [](const child_result &c) {
            for (auto &l : c.lines())
                if (l.rfind("pcap err, ", 0) == 0)
                    return l;
            return std::string();
        };
        EXPECT_EQ(err_line(own.res), err_line(lib.res));
        EXPECT_EQ(own.res.has("EXIT_CB"), r.status == 0);
    }
}

// A file cut short while it is replayed: the replay reads what is there,
// delivers only frames of the file as they were written, and ends at the
// new end (or reports the record that the cut broke); never a crash.
TEST(ReplayReader, FileCutShortWhileItIsReplayed)
{
    temp_dir dir;
    const std::vector<frame> frames = varied_frames(20000);
    write_pcap(dir.file("dumpfile"), frames);
    const std::string path = dir.file("dumpfile");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    pid_t cutter = fork();
    if (cutter == 0) {
        usleep(150000);
        (void)!truncate(path.c_str(), st.st_size / 3 + 7);
        _exit(0);
    }
    g_setup = {};
    g_setup.workers = 2;
    g_setup.queue = 4;
    g_setup.callback_sleep_us = 20;
    auto res = run_child(dir.path, start_backend);
    waitpid(cutter, nullptr, 0);
    EXPECT_TRUE(res.status == 0 || (res.status == 1 && res.has("pcap err, "))) << res.out.substr(0, 1000);
    const auto f = frame_lines(res);
    EXPECT_LT(f.size(), frames.size()) << "the cut came after the end";
    for (const std::string &l : f) {
        const int idx = field(l, "idx");
        ASSERT_GE(idx, 0);
        ASSERT_LT((size_t)idx, frames.size()) << l;
        EXPECT_EQ((size_t)field(l, "len"), frames[(size_t)idx].bytes.size()) << l;
    }
}

// ---- replay shards ----------------------------------------------------------------
// Frames that carry their index in their last four bytes, whatever they hold.
frame tagged(std::vector<uint8_t> bytes, uint32_t idx)
{
    frame f;
    bytes.resize(bytes.size() + 4);
    memcpy(bytes.data() + bytes.size() - 4, &idx, 4);
    f.bytes = std::move(bytes);
    f.ts = {2000 + (time_t)idx, 0};
    return f;
}

std::vector<uint8_t> ipv6_frame(uint16_t a, uint16_t b)
{
    std::vector<uint8_t> p(14 + 40 + 8, 0);
    p[12] = 0x86, p[13] = 0xdd, p[14] = 0x60, p[20] = 17;
    p[22 + 14] = (uint8_t)(a >> 8), p[22 + 15] = (uint8_t)a;   // source fd00::a
    p[38 + 14] = (uint8_t)(b >> 8), p[38 + 15] = (uint8_t)b;   // destination fd00::b
    p[22] = p[38] = 0xfd;
    return p;
}

// A capture of many pairs in both directions, IPv4 and IPv6, with frames
// without IP (ARP), IPv4 frames cut before their addresses, and frames of
// 14 bytes that no shard delivers. pair_of[idx] names the frame's pair (-1:
// no IP, -2: skipped by every replay).
std::vector<frame> shard_capture(std::vector<int> &pair_of)
{
    std::vector<frame> frames;
    for (uint32_t i = 0; i < 4000; i++) {
        const int kind = (int)(i % 10);
        if (kind == 7) {
            std::vector<uint8_t> arp(60, 0);
            arp[12] = 0x08, arp[13] = 0x06;
            frames.push_back(tagged(arp, i));
            pair_of.push_back(-1);
        } else if (kind == 8 && i % 20 == 8) {
            std::vector<uint8_t> cut(14 + 10, 0); // IPv4, addresses not captured: worker 0
            cut[12] = 0x08, cut[14] = 0x45;
            frames.push_back(tagged(cut, i));
            pair_of.push_back(-1);
        } else if (kind == 8) {
            frames.push_back(tagged(std::vector<uint8_t>(10, 0xee), i)); // 14 bytes in all
            pair_of.push_back(-2);
        } else if (kind == 9) {
            const uint16_t a = (uint16_t)(1 + i % 53), b = (uint16_t)(300 + i % 29);
            frames.push_back(tagged(i % 3 ? ipv6_frame(a, b) : ipv6_frame(b, a), i));
            pair_of.push_back(100000 + a * 1000 + b);
        } else {
            const uint8_t a = (uint8_t)(1 + i % 97), b = (uint8_t)(120 + i % 61);
            std::vector<uint8_t> bytes = (i % 2 ? udp4(a, b, i) : udp4(b, a, i)).bytes;
            frames.push_back(tagged(bytes, i));
            pair_of.push_back(a * 1000 + b);
        }
    }
    return frames;
}

int print_tagged(const raw_pkt_t *pkt, unsigned char, int t)
{
    uint32_t idx;
    memcpy(&idx, static_cast<const uint8_t *>(pkt->raw_pkt_data) + pkt->raw_pkt_len - 4, 4);
    printf("S w=%d idx=%u\n", t, idx);
    return 0;
}

void shard_exit_cb()
{
    printf("SHARD_END other=%llu seed=%u\n", (unsigned long long)pio_replay_other_shard_frames.load(),
           dispatch_thread_rnd_num);
    fflush(stdout);
    _exit(0);
}

uint32_t g_shard_seed; // the dispatch seed of the last replay_tagged

// A replay of 4 workers, as shard (nullptr: unset) says; idx -> worker.
std::map<int, int> replay_tagged(const temp_dir &dir, const char *shard, uint64_t *other, int workers = 4)
{
    static const char *shard_text;
    static int nworkers;
    shard_text = shard;
    nworkers = workers;
    auto res = run_child(dir.path, [] {
        if (shard_text != nullptr)
            setenv("PACKET_IO_REPLAY_SHARD", shard_text, 1);
        dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
        dl_io_set_work_thread_num(nworkers);
        dl_io_set_cap_buf_queue(64); // back-pressure too
        dl_io_register_cb(print_tagged);
        dl_io_register_exit_cb(shard_exit_cb);
        if (dl_io_init(0, nullptr) != 0)
            _exit(10);
        dl_io_run();
        _exit(11);
    });
    EXPECT_EQ(res.status, 0) << (shard ? shard : "whole") << "\n" << res.out.substr(0, 2000);
    std::map<int, int> got;
    std::map<int, int> last_on;
    for (auto &l : res.lines()) {
        if (l.rfind("SHARD_END other=", 0) == 0) {
            *other = strtoull(l.c_str() + 16, nullptr, 10);
            g_shard_seed = (uint32_t)strtoul(l.c_str() + l.find("seed=") + 5, nullptr, 10);
        }
        if (l.rfind("S ", 0) != 0)
            continue;
        const int w = field(l, "w"), idx = field(l, "idx");
        EXPECT_TRUE(got.emplace(idx, w).second) << "delivered twice in one replay: " << l;
        // In file order on each worker.
        if (last_on.count(w)) {
            EXPECT_GT(idx, last_on[w]) << l;
        }
        last_on[w] = idx;
    }
    return got;
}

// Four shards of four workers against one replay of four workers, frame by
// frame: together they deliver the file, each frame once, each on the worker
// the single replay gave it; no pair is in two shards; frames without IP are
// all in shard 0; each shard counts what it left to the others.
TEST(Shards, SplitFrameByFrameAgainstASingleReplay)
{
    temp_dir dir;
    std::vector<int> pair_of;
    const std::vector<frame> frames = shard_capture(pair_of);
    write_pcap(dir.file("dumpfile"), frames);
    size_t deliverable = 0;
    for (int p : pair_of)
        deliverable += p != -2;

    uint64_t other = 0;
    const std::map<int, int> single = replay_tagged(dir, nullptr, &other);
    ASSERT_EQ(single.size(), deliverable);
    EXPECT_EQ(other, 0u);
    // "0/1" is the whole file too.
    EXPECT_EQ(replay_tagged(dir, "0/1", &other), single);

    constexpr int M = 4;
    std::map<int, int> shard_of_frame;
    std::map<int, std::set<int>> shards_of_pair;
    uint64_t delivered_sum = 0;
    for (int p = 0; p < M; p++) {
        const std::string text = std::to_string(p) + "/" + std::to_string(M);
        uint64_t others = UINT64_MAX;
        const std::map<int, int> got = replay_tagged(dir, text.c_str(), &others);
        EXPECT_GT(got.size(), deliverable / (2 * M)) << text << ": a shard far below its share";
        // A shard keeps all its workers busy, not one of them.
        std::set<int> workers_used;
        for (auto [idx, w] : got)
            workers_used.insert(w);
        EXPECT_EQ(workers_used.size(), 4u) << text;
        // What it read past the length check: its own frames and the others'.
        EXPECT_EQ(got.size() + others, deliverable) << text;
        delivered_sum += got.size();
        for (auto [idx, w] : got) {
            EXPECT_TRUE(shard_of_frame.emplace(idx, p).second) << "frame " << idx << " in two shards";
            auto it = single.find(idx);
            ASSERT_NE(it, single.end()) << "frame " << idx << " not in the single replay";
            EXPECT_EQ(w, it->second) << "frame " << idx << " on another worker in shard " << text;
            const int pair = pair_of[(size_t)idx];
            if (pair == -1) {
                EXPECT_EQ(p, 0) << "frame " << idx << " without IP outside shard 0";
            } else {
                shards_of_pair[pair].insert(p);
            }
        }
    }
    EXPECT_EQ(delivered_sum, deliverable);
    // Each frame in the shard that a shared group of M x 4 members would
    // give it: (h mod 16) div 4, h its dispatch value with the replays' seed.
    dispatch_thread_rnd_num = g_shard_seed;
    for (auto [idx, p] : shard_of_frame) {
        const std::vector<uint8_t> &b = frames[(size_t)idx].bytes;
        uint32_t h = 0;
        const int want = pio_dispatch_value(b.data(), (uint32_t)b.size(), &h) ? pio_shard_of(h, 4, M) : 0;
        EXPECT_EQ(p, want) << "frame " << idx;
    }
    dispatch_thread_rnd_num = 0;
    EXPECT_EQ(shard_of_frame.size(), single.size());
    for (auto &[pair, in] : shards_of_pair)
        EXPECT_EQ(in.size(), 1u) << "pair " << pair << " in " << in.size() << " shards";
    EXPECT_GT(shards_of_pair.size(), 100u);
}

// With one worker per process the shard alone splits the pairs.
TEST(Shards, OneWorkerPerShard)
{
    temp_dir dir;
    std::vector<int> pair_of;
    write_pcap(dir.file("dumpfile"), shard_capture(pair_of));
    size_t total = 0;
    std::set<int> all;
    for (const char *s : {"0/3", "1/3", "2/3"}) {
        uint64_t other = 0;
        for (auto [idx, w] : replay_tagged(dir, s, &other, 1)) {
            EXPECT_EQ(w, 0);
            EXPECT_TRUE(all.insert(idx).second) << idx;
            total++;
        }
    }
    size_t deliverable = 0;
    for (int p : pair_of)
        deliverable += p != -2;
    EXPECT_EQ(total, deliverable);
}

// A frame of this shard that a long run of the other shards' frames
// follows reaches its callback within the hold bound, while most of the
// run is still to be read, not at the end of the file.
TEST(Shards, AFrameIsNotHeldBehindARunOfOtherShardsFrames)
{
    constexpr uint32_t SEED = 12345, FLOOD = 300000;
    dispatch_thread_rnd_num = SEED;
    auto shard_of_pair = [](uint8_t a, uint8_t b) {
        const frame f = udp4(a, b, 0);
        uint32_t h = 0;
        EXPECT_TRUE(pio_dispatch_value(f.bytes.data(), (uint32_t)f.bytes.size(), &h));
        return pio_shard_of(h, 2, 2);
    };
    uint8_t mine = 0, other = 0;
    for (uint8_t b = 2; b < 250 && (mine == 0 || other == 0); b++)
        (shard_of_pair(1, b) == 0 ? mine : other) = b;
    dispatch_thread_rnd_num = 0;
    ASSERT_TRUE(mine != 0 && other != 0);
    temp_dir dir;
    std::vector<frame> frames = {udp4(1, mine, 0)};
    for (uint32_t i = 1; i <= FLOOD; i++)
        frames.push_back(udp4(1, other, i));
    write_pcap(dir.file("dumpfile"), frames);
    static std::atomic<long> seen_at{-1};
    auto res = run_child(dir.path, [] {
        setenv("PACKET_IO_REPLAY_SHARD", "0/2", 1);
        dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
        dl_io_set_work_thread_num(2);
        dl_io_register_cb([](const raw_pkt_t *, unsigned char, int) {
            seen_at.store((long)pio_replay_other_shard_frames.load(std::memory_order_relaxed));
            return 0;
        });
        dl_io_register_exit_cb([] {
            printf("SEEN_AT=%ld OTHER=%llu\n", seen_at.load(),
                   (unsigned long long)pio_replay_other_shard_frames.load());
            fflush(stdout);
            _exit(0);
        });
        if (dl_io_init(0, nullptr) != 0)
            _exit(10);
        dispatch_thread_rnd_num = SEED;
        dl_io_run();
        _exit(11);
    });
    ASSERT_EQ(res.status, 0) << res.out.substr(0, 1000);
    const size_t at = res.out.find("SEEN_AT=");
    ASSERT_NE(at, std::string::npos) << res.out;
    const long seen = atol(res.out.c_str() + at + 8);
    EXPECT_TRUE(res.has(" OTHER=" + std::to_string(FLOOD))) << res.out;
    EXPECT_GE(seen, 0);
    EXPECT_LT(seen, (long)FLOOD / 2) << "the frame waited for most of the other shards' run";
}

// A malformed shard is refused at dl_io_init with a line that says what it
// takes; so is a shard of a live capture.
TEST(Shards, RefusedWhenMalformedOrLive)
{
    temp_dir dir;
    write_pcap(dir.file("dumpfile"), {udp4(1, 2, 0)});
    const char *bad[] = {"4/4", "1/0", "0/0", "01/4", "1/04", " 1/4", "1/4 ", "-1/4", "+1/4", "1/1025",
                         "1", "1/", "/4", "a/b", "1/2/3", "1//4", "99999999999/4"};
    for (const char *text : bad) {
        static const char *value;
        value = text;
        auto res = run_child(dir.path, [] {
            setenv("PACKET_IO_REPLAY_SHARD", value, 1);
            g_setup = {};
            start_backend();
        });
        EXPECT_EQ(res.status, 10) << "'" << text << "'\n" << res.out;
        EXPECT_TRUE(res.has(std::string("[Error]PACKET_IO_REPLAY_SHARD is '") + text + "': it takes p/M"))
            << res.out;
    }
    // Set to nothing is not set.
    auto unset = run_child(dir.path, [] {
        setenv("PACKET_IO_REPLAY_SHARD", "", 1);
        g_setup = {};
        start_backend();
    });
    EXPECT_EQ(unset.status, 0) << unset.out;
    EXPECT_EQ(frame_lines(unset).size(), 1u);
    auto live = run_child(dir.path, [] {
        setenv("PACKET_IO_REPLAY_SHARD", "1/2", 1);
        g_setup = {};
        g_setup.cap_mode = CAP_MODEL_PCAP_ONLINE;
        dl_io_set_capdev_parallel("lo");
        start_backend();
    });
    EXPECT_EQ(live.status, 10) << live.out;
    EXPECT_TRUE(live.has("[Error]PACKET_IO_REPLAY_SHARD=1/2 splits a replay")) << live.out;
}

} // namespace
