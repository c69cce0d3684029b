// SPDX-License-Identifier: BSD-3-Clause
// The hand-off end to end, as a host sees it through a replay:
//   - a sweep of queue depths around every multiple of the batch size, with
//     1, 2 and 8 workers, the frame store on, off, and off with an allocator
//     that runs out while the capture thread's own stage holds the memory;
//     every replay must finish and deliver every frame once, in file order
//     per worker, on a 16-byte boundary;
//   - frames read are not held back: a lone frame for a quiet worker behind a
//     flood for another, and frames read from a FIFO whose writer waits.
// Each replay runs in a child (the module lives for the process); the
// child's own callbacks check the frames and end it with a message on the
// first fault. A replay that hangs is killed by the runner's hang guard.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "packet_io_services.h"
#include "pcap_module.h"
#include "replay_shard.h"
#include "replay_child.h"
#include "workers_fixture.h"

#if defined(__SANITIZE_THREAD__)
#define PIO_SWEEP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PIO_SWEEP_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PIO_SWEEP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIO_SWEEP_ASAN 1
#endif
#endif
#ifdef PIO_SWEEP_TSAN
// The thread sanitizer sleeps a second in every process that exits, to
// catch races at exit; a replay's child ends from its exit callback with
// its workers parked, and there are a thousand of them here.
extern "C" const char *__tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace {

using pio_test::child_result;
using pio_test::run_child;

// A replay that takes longer than this is taken to hang.
constexpr int HANG_GUARD_S = 60;
// The dispatch seed every replay here runs with (dl_io_init draws one from
// rand(); the child puts this one in its place before dl_io_run).
constexpr uint32_t SEED = 0x5eed1234;

// ---- frames and capture files -------------------------------------------------------

// Frame layout: Ethernet, IPv4 10.0.0.a -> 10.0.1.b, UDP; the frame's index
// at IDX_OFF and again in its last four bytes, so that a frame whose bytes
// were overwritten or cut shows.
constexpr size_t IDX_OFF = 42;

void fill_frame(unsigned char *p, size_t len, uint8_t a, uint8_t b, uint32_t idx)
{
    memset(p, 0, len);
    p[12] = 0x08, p[13] = 0x00;
    p[14] = 0x45, p[23] = 17;
    const uint8_t src[4] = {10, 0, 0, a}, dst[4] = {10, 0, 1, b};
    memcpy(p + 26, src, 4);
    memcpy(p + 30, dst, 4);
    memcpy(p + IDX_OFF, &idx, 4);
    memcpy(p + len - 4, &idx, 4);
}

struct addr_pair {
    uint8_t a, b;
};

// The worker that the dispatch picks for pair with the module's current
// worker count and seed.
unsigned worker_of(addr_pair pair)
{
    unsigned char f[64];
    fill_frame(f, sizeof f, pair.a, pair.b, 0);
    return __pcap_dispatch_thread(f, sizeof f);
}

// The replay shard of pair (replay_shard.h) with the module's current worker
// count and seed; shard 0 of 1 without shards.
int shard_of(addr_pair pair, int count)
{
    unsigned char f[64];
    fill_frame(f, sizeof f, pair.a, pair.b, 0);
    uint32_t h = 0;
    return count > 1 && pio_dispatch_value(f, sizeof f, &h) ? pio_shard_of(h, g_pcap_work_thread_num, count) : 0;
}

// The shard the child replays (count 1: the whole file); set before
// start_checked_replay.
pio_shard_t g_sweep_shard;

// A pair that goes to worker want of workers with SEED, looked up in this
// process with its settings put back afterwards.
addr_pair pair_for_worker(unsigned want, int workers)
{
    const int saved_workers = g_pcap_work_thread_num;
    const uint32_t saved_seed = dispatch_thread_rnd_num;
    g_pcap_work_thread_num = workers;
    dispatch_thread_rnd_num = SEED;
    addr_pair found{0, 0};
    for (int a = 1; a < 255 && found.a == 0; a++)
        if (worker_of({(uint8_t)a, 1}) == want)
            found = {(uint8_t)a, 1};
    g_pcap_work_thread_num = saved_workers;
    dispatch_thread_rnd_num = saved_seed;
    return found;
}

std::string file_header_bytes()
{
    struct pcap_file_header h{};
    h.magic = 0xa1b2c3d4;
    h.version_major = 2;
    h.version_minor = 4;
    h.snaplen = 65535;
    h.linktype = DLT_EN10MB;
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// One record in the file format's own layout (32-bit time fields).
void append_record(std::string &out, uint32_t idx, addr_pair pair, size_t len)
{
    const uint32_t rec[4] = {1000 + idx / 1000000, idx % 1000000, (uint32_t)len, (uint32_t)len};
    out.append(reinterpret_cast<const char *>(rec), sizeof rec);
    const size_t at = out.size();
    out.resize(at + len);
    fill_frame(reinterpret_cast<unsigned char *>(&out[at]), len, pair.a, pair.b, idx);
}

constexpr size_t FILE_HDR_LEN = 24;
constexpr size_t REC_HDR_LEN = 16;

// Writes frames [0, frames) of len bytes, frame i between pair_of(i).
template <class PairOf>
void write_capture(const std::string &path, uint32_t frames, size_t len, PairOf pair_of)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::string chunk = file_header_bytes();
    for (uint32_t i = 0; i < frames; i++) {
        append_record(chunk, i, pair_of(i), len);
        if (chunk.size() >= (4u << 20) || i + 1 == frames) {
            ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
            chunk.clear();
        }
    }
    ASSERT_EQ(fclose(f), 0);
}

// A scratch directory in memory where there is one: the sweep's capture
// files run to 150 MB.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char shm[] = "/dev/shm/pio_sweep_XXXXXX", tmp[] = "/tmp/pio_sweep_XXXXXX";
        const char *p = mkdtemp(shm);
        path = p != nullptr ? p : mkdtemp(tmp) != nullptr ? tmp : "";
    }
    ~scratch_dir()
    {
        if (!path.empty())
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// ---- the child's checks ---------------------------------------------------------------

// Set in the child before dl_io_run; each worker then touches only its own
// slots, and the exit callback reads them once every worker has stopped.
struct child_plan {
    int workers = 1;
    size_t len = 64;
    bool slow = false;
    std::vector<uint32_t> due[PIO_MAX_WORKERS]; // each worker's frames, in file order
    size_t at[PIO_MAX_WORKERS] = {};           // how many it has delivered
};
child_plan g_plan;

[[noreturn]] void child_fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void child_fault(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("FAULT: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    fflush(stdout);
    _exit(2);
}

// Frame copies counted as they are made and freed; with a limit, a copy is
// refused while the limit's worth are alive, as when memory runs out.
std::atomic<long> g_live_blocks{0};
long g_block_limit = LONG_MAX;

void *counted_alloc(size_t n)
{
    if (g_live_blocks.fetch_add(1) >= g_block_limit) {
        g_live_blocks.fetch_sub(1);
        return nullptr;
    }
    void *p = malloc(n);
    if (p == nullptr)
        g_live_blocks.fetch_sub(1);
    return p;
}

void counted_free(void *p)
{
    if (p == nullptr)
        return;
    free(p);
    g_live_blocks.fetch_sub(1);
}

// Checks one frame against what its worker is due next.
void check_frame(const raw_pkt_t *pkt, int t)
{
    if (t < 0 || t >= g_plan.workers)
        child_fault("a frame on worker %d of %d", t, g_plan.workers);
    const auto *p = static_cast<const unsigned char *>(pkt->raw_pkt_data);
    if (pkt->raw_pkt_len != (int)g_plan.len)
        child_fault("worker %d: a frame of %d bytes, %zu were written", t, pkt->raw_pkt_len, g_plan.len);
    uint32_t idx, tail;
    memcpy(&idx, p + IDX_OFF, 4);
    memcpy(&tail, p + g_plan.len - 4, 4);
    if (idx != tail)
        child_fault("worker %d: frame %u ends with the index %u", t, idx, tail);
    const std::vector<uint32_t> &due = g_plan.due[t];
    size_t &at = g_plan.at[t];
    if (at >= due.size())
        child_fault("worker %d: frame %u after all %zu of its frames", t, idx, due.size());
    if (idx != due[at])
        child_fault("worker %d: frame %u where frame %u (its number %zu) was due", t, idx, due[at], at);
    at++;
}

int sweep_cb(const raw_pkt_t *pkt, unsigned char, int t)
{
    // Hosts read a frame's bytes with vector loads, as from a heap block.
    if ((uintptr_t)pkt->raw_pkt_data % 16 != 0)
        child_fault("worker %d: frame bytes at %p, not on a 16-byte boundary", t, pkt->raw_pkt_data);
    check_frame(pkt, t);
    // A worker slower than the capture thread: queues fill and the capture
    // thread waits for room.
    if (g_plan.slow && g_plan.at[t] % 16 == 0)
        usleep(20);
    return 0;
}

// Every worker has delivered everything before its exit element.
void sweep_exit_cb()
{
    for (int t = 0; t < g_plan.workers; t++) {
        if (g_plan.at[t] != g_plan.due[t].size())
            child_fault("worker %d delivered %zu of its %zu frames", t, g_plan.at[t], g_plan.due[t].size());
        if (dl_io_get_app_drop_num(t) != 0)
            child_fault("worker %d: %ld frames dropped in a replay", t, dl_io_get_app_drop_num(t));
    }
    if (g_live_blocks.load() != 0)
        child_fault("%ld frame copies not freed (negative: freed twice)", g_live_blocks.load());
    printf("REPLAY_OK\n");
    fflush(stdout);
    _exit(0);
}

// Sets the module up, replaces the seed and plans what each worker is due:
// frame i is due on the worker of pair_of(i).
template <class PairOf>
void start_checked_replay(int workers, int depth, uint32_t frames, PairOf pair_of, PACKET_IO_CB_T cb,
                          PACKET_IO_EXIT_CB_T exit_cb)
{
    if (g_sweep_shard.count > 1)
        setenv("PACKET_IO_REPLAY_SHARD",
               (std::to_string(g_sweep_shard.index) + "/" + std::to_string(g_sweep_shard.count)).c_str(), 1);
    dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
    dl_io_set_work_thread_num(workers);
    dl_io_set_cap_buf_queue(depth);
    dl_io_register_cb(cb);
    dl_io_register_exit_cb(exit_cb);
    if (dl_io_init(0, nullptr) != 0)
        child_fault("dl_io_init failed");
    dispatch_thread_rnd_num = SEED;
    g_plan.workers = workers;
    for (uint32_t i = 0; i < frames; i++)
        if (shard_of(pair_of(i), g_sweep_shard.count) == g_sweep_shard.index)
            g_plan.due[worker_of(pair_of(i))].push_back(i);
    dl_io_run();
    child_fault("dl_io_run returned");
}

// ---- the sweep ---------------------------------------------------------------------------

// ring: the frame store; heap: every copy a heap block; heap_short: heap
// blocks from an allocator that runs out.
enum class store_mode { ring, heap, heap_short };
// The store's size where the build has it on; set in every build here, the
// address sanitizer's (which has it off) too.
constexpr long STORE_BYTES = 256L << 10;
// Fewer live copies than a batch holds: the capture thread's own stage can
// hold all the memory there is.
constexpr long LIVE_LIMIT = 50;

// Frame i's pair: 851 pairs, which the dispatch spreads over the workers.
addr_pair sweep_pair(uint32_t i) { return {(uint8_t)(1 + i % 37), (uint8_t)(100 + i % 23)}; }

// Around every multiple of the batch size (256) up to 4096, and the
// smallest depths, largest first.
std::vector<int> sweep_depths()
{
    std::vector<int> d;
    for (int k = 16; k >= 1; k--)
        for (int off : {1, 0, -1})
            d.push_back(k * 256 + off);
    d.push_back(2);
    d.push_back(1);
    return d;
}

// The slow callback runs on a few depths only, to keep the sweep short.
bool slow_depth(int depth)
{
    const int k = (depth + 1) / 256;
    return depth <= 2 || k == 1 || k == 2 || k == 8 || k == 16;
}

#if defined(PIO_SWEEP_TSAN) || defined(PIO_SWEEP_ASAN)
// The sanitizers check every byte a frame copy moves: two fills of each
// queue there, which still meet every wait for room and every batch edge.
constexpr int FILL_ROUNDS = 2;
#else
constexpr int FILL_ROUNDS = 3;
#endif

// Enough frames to fill every worker's queue a few times over, and a few
// partial batches. Under the allocation limit no more than LIVE_LIMIT frames
// are ever out at once, queued or not: a few thousand per worker meet the
// limit as often as there is to.
uint32_t sweep_frames(int depth, int workers, store_mode store)
{
    const int per_worker = FILL_ROUNDS * (depth + 2);
    const int capped = store == store_mode::heap_short && per_worker > 2000 ? 2000 : per_worker;
    return (uint32_t)(capped * workers + 300);
}

// One piece of the sweep: a worker count, a frame store setting and a frame
// length; each piece runs every depth. Printed as its name, which ctest
// then gives the piece.
struct sweep_piece {
    int workers;
    store_mode store;
    int len;
    // The file read by libpcap throughout, not by the replay's own reader.
    bool libpcap_reader = false;
    // Shard 1 of 2: half the pairs skipped between those delivered.
    bool shard = false;
};

void PrintTo(const sweep_piece &p, std::ostream *os)
{
    const char *s = p.store == store_mode::ring ? "store" : p.store == store_mode::heap ? "heap" : "heap_short";
    *os << "w" << p.workers << "_" << s << "_" << p.len << (p.libpcap_reader ? "_libpcap" : "")
        << (p.shard ? "_shard" : "");
}

// Every worker count by every store setting by every frame length.
std::vector<sweep_piece> sweep_pieces()
{
    std::vector<sweep_piece> v;
    for (int workers : {1, 2, 8})
        for (store_mode store : {store_mode::ring, store_mode::heap, store_mode::heap_short})
            for (int len : {64, 1500})
                v.push_back({workers, store, len});
    // The file's reader hands frames over at other moments than libpcap's.
    for (int workers : {1, 8})
        v.push_back({workers, store_mode::ring, 64, true});
    for (int workers : {2, 8})
        v.push_back({workers, store_mode::ring, 64, false, true});
    return v;
}

class HandoffSweep : public ::testing::TestWithParam<sweep_piece> {};

TEST_P(HandoffSweep, EveryDepthFinishesWithEveryFrameOnceInOrder)
{
    PIO_NEED_PACKET_SOCKET();
    const int workers = GetParam().workers, len = GetParam().len;
    const store_mode store = GetParam().store;
    const bool libpcap_reader = GetParam().libpcap_reader, shard = GetParam().shard;
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<int> depths = sweep_depths();
    // One file for the largest replay; each smaller one cuts it short.
    const std::string file = dir.file("dumpfile");
    ASSERT_NO_FATAL_FAILURE(write_capture(file, sweep_frames(depths.front(), workers, store), (size_t)len, sweep_pair));
    int hangs = 0;
    for (int depth : depths) {
        for (bool slow : {false, true}) {
            if (slow && !slow_depth(depth))
                continue;
            const uint32_t frames = sweep_frames(depth, workers, store);
            ASSERT_EQ(truncate(file.c_str(), (off_t)(FILE_HDR_LEN + frames * (REC_HDR_LEN + (size_t)len))), 0);
            child_result r = run_child(dir.path, [&] {
                pio_frame_store_bytes = store == store_mode::ring ? STORE_BYTES : 0;
                pio_replay_window_on = !libpcap_reader;
                g_sweep_shard = shard ? pio_shard_t{1, 2} : pio_shard_t{};
                g_block_limit = store == store_mode::heap_short ? LIVE_LIMIT : LONG_MAX;
                pio_frame_alloc = counted_alloc;
                pio_frame_free = counted_free;
                g_plan.len = (size_t)len;
                g_plan.slow = slow;
                start_checked_replay(workers, depth, frames, sweep_pair, sweep_cb, sweep_exit_cb);
            }, HANG_GUARD_S);
            const bool ok = r.exited(0) && r.has("REPLAY_OK\n");
            EXPECT_TRUE(ok) << "depth " << depth << (slow ? ", slow callback" : ", no-op callback") << ", "
                            << frames << " frames: "
                            << (r.timed_out ? "hung (killed by the hang guard)"
                                            : "status " + std::to_string(r.status))
                            << "\n"
                            << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
            if (r.timed_out && ++hangs == 3) {
                ADD_FAILURE() << "three replays hung; the depths after depth " << depth << " were not run";
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, HandoffSweep, ::testing::ValuesIn(sweep_pieces()),
                         [](const ::testing::TestParamInfo<sweep_piece> &i) {
                             std::ostringstream name;
                             PrintTo(i.param, &name);
                             return name.str();
                         });

// ---- holding back ------------------------------------------------------------------------

// Worker 0 counts its frames; worker 1's one frame notes how many worker 0
// had delivered when it reached its callback.
std::atomic<long> g_flood_delivered{0};
std::atomic<long> g_lone_seen_at{-1};

int flood_cb(const raw_pkt_t *pkt, unsigned char, int t)
{
    check_frame(pkt, t);
    if (t == 0)
        g_flood_delivered.fetch_add(1, std::memory_order_relaxed);
    else
        g_lone_seen_at.store(g_flood_delivered.load(std::memory_order_relaxed));
    return 0;
}

void flood_exit_cb()
{
    printf("LONE_AT=%ld\n", g_lone_seen_at.load());
    sweep_exit_cb();
}

// The second frame of the file is the only one for worker 1; half a million
// for worker 0 follow it. Worker 1 must not wait for the end of the file:
// its frame reaches the callback while most of the flood is still to come,
// counted in the flood's frames, not in time.
TEST(HoldBack, ALoneFrameForAQuietWorkerIsNotHeldBehindAFloodForAnother)
{
    PIO_NEED_PACKET_SOCKET();
    const addr_pair flood = pair_for_worker(0, 2), lone = pair_for_worker(1, 2);
    ASSERT_TRUE(flood.a != 0 && lone.a != 0) << "no address pair for each of two workers";
    constexpr uint32_t FLOOD = 500000;
    auto pair_of = [=](uint32_t i) { return i == 1 ? lone : flood; };
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_NO_FATAL_FAILURE(write_capture(dir.file("dumpfile"), FLOOD + 1, 64, pair_of));
    child_result r = run_child(dir.path, [&] {
        g_plan.len = 64;
        start_checked_replay(2, 10000, FLOOD + 1, pair_of, flood_cb, flood_exit_cb);
    }, HANG_GUARD_S);
    ASSERT_TRUE(r.exited(0) && r.has("REPLAY_OK\n"))
        << (r.timed_out ? "hung" : "status " + std::to_string(r.status)) << "\n" << r.out;
    const size_t at = r.out.find("LONE_AT=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long lone_at = atol(r.out.c_str() + at + 8);
    EXPECT_LT(lone_at, (long)FLOOD / 2) << "worker 1's frame reached its callback only after " << lone_at
                                        << " of the " << FLOOD << " frames behind it";
}

std::atomic<int> g_stream_seen{0};
int g_report_fd = -1;
constexpr uint32_t STREAM_FIRST = 300, STREAM_REST = 100;
// How long the writer waits for word of the first frames.
constexpr int WRITER_WAIT_S = 20;

// Tells the writer once the first STREAM_FIRST frames have been called back.
int stream_cb(const raw_pkt_t *pkt, unsigned char, int t)
{
    check_frame(pkt, t);
    if (g_stream_seen.fetch_add(1) + 1 == (int)STREAM_FIRST) {
        const char c = 'x';
        (void)!write(g_report_fd, &c, 1);
    }
    return 0;
}

bool write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// "dumpfile" is a FIFO. Its writer writes the file header and 300 frames,
// then waits for word that all 300 reached the callback, and only then
// writes the rest and closes. Frames already read must not wait for the
// writer to go on. A writer that hears nothing within 20 s gives up waiting
// (and the case fails) and writes the rest, so that even then the replay
// ends.
TEST(HoldBack, FramesReadFromAStreamReachTheCallbackWhileItsWriterWaits)
{
    PIO_NEED_PACKET_SOCKET();
    const addr_pair busy = pair_for_worker(0, 2), quiet = pair_for_worker(1, 2);
    ASSERT_TRUE(busy.a != 0 && quiet.a != 0) << "no address pair for each of two workers";
    // Of the first 300, worker 0 gets a full batch and a part of one, worker
    // 1 a part of one.
    auto pair_of = [=](uint32_t i) { return i % 10 == 0 ? quiet : busy; };
    std::string first = file_header_bytes(), rest;
    for (uint32_t i = 0; i < STREAM_FIRST + STREAM_REST; i++)
        append_record(i < STREAM_FIRST ? first : rest, i, pair_of(i), 64);

    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string fifo = dir.file("dumpfile");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(WRITER_WAIT_S + HANG_GUARD_S); // a reader that never comes
        close(report[1]);
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0 || !write_all(fd, first))
            _exit(3);
        struct pollfd p = {report[0], POLLIN, 0};
        char c;
        const bool told = poll(&p, 1, WRITER_WAIT_S * 1000) == 1 && read(report[0], &c, 1) == 1;
        if (!write_all(fd, rest))
            _exit(4);
        close(fd);
        _exit(told ? 0 : 1);
    }
    child_result r = run_child(dir.path, [&] {
        close(report[0]);
        g_report_fd = report[1];
        g_plan.len = 64;
        start_checked_replay(2, 10000, STREAM_FIRST + STREAM_REST, pair_of, stream_cb, sweep_exit_cb);
    }, HANG_GUARD_S);
    close(report[0]);
    close(report[1]);
    int st = 0;
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    EXPECT_TRUE(r.exited(0) && r.has("REPLAY_OK\n"))
        << (r.timed_out ? "hung" : "status " + std::to_string(r.status)) << "\n" << r.out;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFEXITED(st) && WEXITSTATUS(st) == 1
                ? "the writer had no word within 20 s that the first 300 frames reached the callback"
                : "the writer failed, wait status " + std::to_string(st));
}

} // namespace
