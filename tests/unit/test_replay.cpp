// SPDX-License-Identifier: BSD-3-Clause
// Start-up and replay end to end inside the back end: dl_io_init, dl_io_run,
// the capture thread, the intake, the workers and the end-of-replay sequence,
// each run in a child process of its own on a capture file made here.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "packet_io_services.h"
#include "pcap_module.h"
#include "replay_child.h"

namespace {

using pio_test::child_result;
using pio_test::run_child;
using pio_test::temp_dir;

struct frame {
    std::vector<uint8_t> bytes;
    uint32_t wire_len = 0; // 0: the captured length
    timeval ts{};
};

// An IPv4 UDP frame between 10.0.0.a and 10.0.0.b carrying idx.
frame udp4(uint8_t a, uint8_t b, uint32_t idx, size_t len = 64)
{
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
    pcap_dump_close(d);
    pcap_close(dead);
}

// ---- the child's host ------------------------------------------------------------
struct host_setup {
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
    printf("F w=%d dir=%d idx=%u len=%d liblen=%d magic=%x level=%d hash=%u ptrs=%d ts=%ld.%06ld\n", t, dir, idx,
           pkt->raw_pkt_len, pkt->__lib_raw_pkt_len, pkt->magic_num, (int)pkt->low_layer_type, pkt->hd_hash,
           ptrs ? 1 : 0, (long)pkt->raw_pkt_ts.tv_sec, (long)pkt->raw_pkt_ts.tv_usec);
    return 1;
}

void on_exit_cb()
{
    printf("EXIT_CB app_drop0=%ld lib_drop=%ld\n", dl_io_get_app_drop_num(0), dl_io_get_lib_drop_num());
    fflush(stdout);
    _exit(0);
}

// Sets the module up as g_setup says, then init and run.
void start_backend()
{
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
    _exit(11);
}

std::vector<std::string> frame_lines(const child_result &r)
{
    std::vector<std::string> v;
    for (auto &l : r.lines())
        if (l.rfind("F ", 0) == 0)
            v.push_back(l);
    return v;
}

int field(const std::string &line, const char *key)
{
    auto p = line.find(std::string(" ") + key + "=");
    return p == std::string::npos ? -1 : atoi(line.c_str() + p + strlen(key) + 2);
}

// ---- start-up -------------------------------------------------------------------

TEST(StartUp, RefusalsAsATable)
{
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
        ASSERT_TRUE(seen.insert(idx).second) << "delivered twice: " << l;
        if (last_idx.count(w)) {
            EXPECT_GT(idx, last_idx[w]) << "out of order on worker " << w;
        }
        last_idx[w] = idx;
        uint8_t a = (uint8_t)(1 + idx % 37), b = (uint8_t)(100 + idx % 23);
        auto key = std::make_pair((int)a, (int)b);
        auto it = pair_worker.emplace(key, w).first;
        EXPECT_EQ(it->second, w) << "pair on two workers: " << l;
    }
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
    ASSERT_EQ(truncate(dir.file("dumpfile").c_str(), st.st_size - 50), 0);
    g_setup = {};
    auto res = run_child(dir.path, start_backend);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_TRUE(res.has("pcap err, ")) << res.out;
    EXPECT_FALSE(res.has("EXIT_CB")) << res.out;
    // Every frame before the cut still reaches the callback.
    EXPECT_EQ(frame_lines(res).size(), 9u);
}

} // namespace
