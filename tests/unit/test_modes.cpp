// SPDX-License-Identifier: BSD-3-Clause
// What a host may rely on, the same in every way the back end can run: one
// table of modes, and each behaviour below runs over all of it (a new mode
// is one more row). Each case is a host of its own in a child process, in a
// private network namespace with veth pairs made for it, judged frame by
// frame against what the test sent and against the dispatcher.
//
//   behaviour                      what it checks
//   FromTheStart...                nothing reaches the callback before dl_io_run; once it runs, every frame
//                                  from the instant capture started is delivered or counted, once, on the
//                                  dispatcher's worker, with its direction, each pair in wire order; the
//                                  frames go on arriving through dl_io_init and the wait before dl_io_run
//   TheFilter...                   a filter keeps only its frames; one that does not compile leaves a
//                                  passive capture unfiltered and refuses an in-line start, which then
//                                  leaves no worker and no socket behind
//   IdleCadence...                 polling: every worker runs the idle hook on a quiet link; blocking: never
//   DeviceDeleted...               deleting a captured device ends the process with a capture error and
//                                  status 1 within a second, under traffic and idle, repeated (a race)
//   DeviceSetDown...               a device set down and up again: capture resumes, the run goes on
//   HostSignals...                 the host's signals, caught without SA_RESTART at any moment from
//                                  before dl_io_init on, lose no frame and fail nothing
//   ExitWhileCapturing             the host's exit() under traffic ends the process with its status
//
// The replay row shows what a file can: a file is never quiet, has no
// device, and ends by itself (its end is the exit behaviour's row).
#include <gtest/gtest.h>

#include <dirent.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_services.h"
#include "live_devices.h"
#include "netns.h"
#include "netns_child.h"
#include "packet_io_services.h"
#include "pcap_module.h"
#include "replay_child.h"
#include "replay_shard.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PIO_MODES_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PIO_MODES_SANITIZED 1
#endif
#endif

namespace {

using namespace pio_test;

// From a device's deletion to the process's end: the back end looks every
// 200 ms; the rest is the end of the process, which a sanitizer slows.
#ifdef PIO_MODES_SANITIZED
constexpr double DEVICE_GONE_BOUND_S = 4.0;
#else
constexpr double DEVICE_GONE_BOUND_S = 1.5;
#endif

struct mode {
    const char *name;
    int topology;
    bool replay;
    bool immediate;  // a slot per frame (PACKET_IO_IMMEDIATE)
    int threads;     // capture threads per device (PACKET_IO_CAPTURE_THREADS); 0: not set
    bool rtc;        // the workers read their own sockets
    bool shared;     // a fanout group shared with other processes
    bool stream = false;             // replay: "dumpfile" a FIFO (read by libpcap throughout)
    int shard = -1, shards = 0;      // replay: this process's shard of shards (PACKET_IO_REPLAY_SHARD)
    bool serial() const { return pio_topology_is_serial(topology); }
    bool two_devices() const { return topology == TOPOLOGY_SERIAL_TWO_DEV; }
};

// Test names and failures show the row by its name.
void PrintTo(const mode &m, std::ostream *os) { *os << m.name; }

constexpr int PASSIVE = TOPOLOGY_PARALLEL_DEFAULT, ONE_ARM = TOPOLOGY_SERIAL_ONE_DEV,
              BRIDGE = TOPOLOGY_SERIAL_TWO_DEV;

const mode MODES[] = {
    {"replay", PASSIVE, true, false, 0, false, false},
    {"replay_stream", PASSIVE, true, false, 0, false, false, true},
    {"replay_shard_1_of_2", PASSIVE, true, false, 0, false, false, false, 1, 2},
    {"block_ring", PASSIVE, false, false, 1, false, false},
    {"slot_per_frame", PASSIVE, false, true, 1, false, false},
    {"block_ring_4_threads", PASSIVE, false, false, 4, false, false},
    {"slot_per_frame_4_threads", PASSIVE, false, true, 4, false, false},
    {"run_to_completion", PASSIVE, false, false, 0, true, false},
    {"run_to_completion_slot_per_frame", PASSIVE, false, true, 0, true, false},
    {"shared_group", PASSIVE, false, false, 0, true, true},
    {"one_arm", ONE_ARM, false, true, 1, false, false},
    {"one_arm_run_to_completion", ONE_ARM, false, true, 0, true, false},
    {"bridge", BRIDGE, false, true, 1, false, false},
    {"bridge_4_threads", BRIDGE, false, true, 4, false, false},
    {"bridge_run_to_completion", BRIDGE, false, true, 0, true, false},
};

constexpr int WORKERS = 3; // divides neither the capture threads nor a batch
constexpr int PAIRS = 24;

// ---- the child's host --------------------------------------------------------------
struct seen_frame {
    int worker;
    int dir;
    bytes data;
};
// Never destroyed: workers may still call back while a host's exit runs the
// destructors.
std::mutex &g_mu = *new std::mutex;
std::vector<seen_frame> &g_seen = *new std::vector<seen_frame>;
std::atomic<bool> g_running{false};      // set just before dl_io_run is called
std::atomic<long> g_before_run{0};       // callbacks before that
std::atomic<int> g_verdict{1};

int record_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    if (!g_running.load())
        g_before_run.fetch_add(1);
    const auto *p = static_cast<const uint8_t *>(pkt->raw_pkt_data);
    std::lock_guard<std::mutex> l(g_mu);
    g_seen.push_back({t, dir, bytes(p, p + pkt->raw_pkt_len)});
    return g_verdict.load();
}

std::vector<seen_frame> seen()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_seen;
}

uint64_t seen_count()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_seen.size();
}

// Waits until the callback has had at least want frames and then no more
// for a while (a frame delivered late, or twice); the bound is a hang guard.
void wait_quiet(uint64_t want, int timeout_ms = 20000)
{
    wait_counter(seen_count, want, timeout_ms);
    uint64_t n = seen_count();
    for (int i = 0; i < 100; i++) {
        usleep(300 * 1000);
        const uint64_t now = seen_count();
        if (now == n)
            break;
        n = now;
    }
}

uint64_t idle_calls(int t) { return g_host_worker_stats[t].idle_calls.load(std::memory_order_relaxed); }

// Frame i of the test's stream into direction dir: PAIRS address pairs, each
// seen both ways, dport 7000 or 7001 by turns.
bytes stream_frame(uint32_t i, int dir)
{
    const uint8_t p = (uint8_t)(i % PAIRS), lo = (uint8_t)(1 + p), hi = (uint8_t)(100 + p);
    const bool back = (i / PAIRS) % 2 == 1;
    (void)dir;
    return live_frame(i, 60 + (i * 37) % 600, back ? hi : lo, back ? lo : hi, i % 2 ? 7001 : 7000);
}

// The devices of a case: frames go into a (and d), the back end captures on
// b (and c, the bridge's down device).
struct devices {
    std::string a, b, c, d;
    int into[2] = {-1, -1};
};

bool make_devices(const mode &m, devices &dv)
{
    const std::string stem = dev_stem("md");
    dv.a = stem + "a", dv.b = stem + "b", dv.c = stem + "c", dv.d = stem + "d";
    if (!make_veth(dv.a, dv.b))
        return false;
    if (m.two_devices() && !make_veth(dv.d, dv.c))
        return false;
    dv.into[0] = packet_socket(dv.a, 16 << 20);
    dv.into[1] = m.two_devices() ? packet_socket(dv.d, 16 << 20) : -1;
    return dv.into[0] >= 0 && (!m.two_devices() || dv.into[1] >= 0);
}

struct start_options {
    std::string filter;
    int polling = 0;
};

void set_mode_environment(const mode &m)
{
    unsetenv("PACKET_IO_IMMEDIATE");
    unsetenv("PACKET_IO_CAPTURE_THREADS");
    unsetenv("PACKET_IO_RUN_TO_COMPLETION");
    unsetenv("PACKET_IO_FANOUT_GROUP");
    unsetenv("PACKET_IO_REPLAY_SHARD");
    if (m.shards > 0)
        setenv("PACKET_IO_REPLAY_SHARD", (std::to_string(m.shard) + "/" + std::to_string(m.shards)).c_str(), 1);
    if (m.replay)
        return;
    setenv("PACKET_IO_IMMEDIATE", m.immediate ? "1" : "0", 1);
    if (m.threads > 0)
        setenv("PACKET_IO_CAPTURE_THREADS", std::to_string(m.threads).c_str(), 1);
    setenv("PACKET_IO_RUN_TO_COMPLETION", m.rtc ? "1" : "0", 1);
    if (m.shared)
        setenv("PACKET_IO_FANOUT_GROUP", "4242", 1);
}

// The settings of a mode; dl_io_init's result.
int init_mode(const mode &m, const devices &dv, const start_options &o)
{
    set_mode_environment(m);
    g_PollingFunNum = o.polling;
    dl_io_set_cap_mode(m.replay ? CAP_MODEL_PCAP_DUMPFILE : CAP_MODEL_PCAP_ONLINE);
    dl_io_set_topology_mode(m.topology);
    dl_io_set_work_thread_num(WORKERS);
    dl_io_set_cap_buf_queue(10000);
    dl_io_set_capture_filter(o.filter.c_str());
    if (m.two_devices())
        dl_io_set_capdev_serial(dv.b.c_str(), dv.c.c_str());
    else if (!m.replay)
        dl_io_set_capdev_parallel(dv.b.c_str());
    dl_io_register_cb(record_frame);
    return dl_io_init(0, nullptr);
}

void run_backend()
{
    g_running.store(true);
    std::thread(dl_io_run).detach();
}

// Whether this process is to deliver frame idx: every frame but in a shard,
// whose frames are those of its pairs (their dispatch value's share of
// shards * workers), frames without IP in shard 0.
bool frame_is_mine(const mode &m, uint32_t idx)
{
    if (m.shards == 0)
        return true;
    const bytes f = stream_frame(idx, 0);
    uint32_t h = 0;
    const int shard = pio_dispatch_value(f.data(), (uint32_t)f.size(), &h) ? pio_shard_of(h, WORKERS, m.shards) : 0;
    return shard == m.shard;
}

uint32_t mine_of(const mode &m, uint32_t n, bool (*kept)(uint32_t) = nullptr)
{
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++)
        k += frame_is_mine(m, i) && (kept == nullptr || kept(i));
    return k;
}

// A replay's "dumpfile" in the working directory: frames 0..n-1 of the
// stream; for a stream row a FIFO that a writer of its own fills as the
// replay reads it.
void write_dumpfile(const mode &m, uint32_t n)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dump = pcap_dump_open(dead, m.stream ? "dumpfile.src" : "dumpfile");
    ASSERT_NE(dump, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        bytes f = stream_frame(i, 0);
        pcap_pkthdr h{};
        h.ts.tv_sec = 1000 + i / 1000;
        h.ts.tv_usec = (suseconds_t)(i % 1000) * 1000;
        h.caplen = h.len = (bpf_u_int32)f.size();
        pcap_dump(reinterpret_cast<u_char *>(dump), &h, f.data());
    }
    pcap_dump_close(dump);
    pcap_close(dead);
    if (m.stream) {
        ASSERT_EQ(mkfifo("dumpfile", 0600), 0);
        std::thread([] {
            const std::string whole = slurp("dumpfile.src");
            FILE *fifo = fopen("dumpfile", "w"); // waits for the replay to open it
            if (fifo != nullptr) {
                fwrite(whole.data(), 1, whole.size(), fifo);
                fclose(fifo);
            }
        }).detach();
    }
}

// Sends frames n0..n1-1 of the stream, frame i into direction i % 2 on the
// bridge (up otherwise), one every gap_us.
void send_stream(const mode &m, const devices &dv, uint32_t n0, uint32_t n1, int gap_us,
                 std::map<int, std::vector<uint32_t>> *sent = nullptr)
{
    for (uint32_t i = n0; i < n1; i++) {
        const int dir = m.two_devices() ? (int)(i % 2) : 0;
        ASSERT_TRUE(send_frame(dv.into[dir], stream_frame(i, dir)));
        if (sent != nullptr)
            (*sent)[dir].push_back(i);
        if (gap_us > 0)
            usleep((useconds_t)gap_us);
    }
}

// Runs body in a child in a private namespace (its working directory a
// temporary one); the child's failures make its status non-zero.
template <class F> child_result in_child(F body, int timeout_s = 60)
{
    temp_dir dir;
    return run_in_private_netns(dir.path, body, timeout_s);
}

// What the back end counted as dropped: libpcap's figure is sampled on
// request (served within the capture loops' 50 ms quiet wake-up), so ask,
// wait for it, and read.
long drops_counted()
{
    dl_io_get_lib_drop_num();
    usleep(150 * 1000);
    long n = dl_io_get_lib_drop_num();
    for (int t = 0; t < WORKERS; t++)
        n += dl_io_get_app_drop_num(t);
    return n;
}

class Modes : public ::testing::TestWithParam<mode> {
protected:
    void SetUp() override
    {
        if (!is_root())
            GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";
    }
};

std::string mode_name(const ::testing::TestParamInfo<mode> &i) { return i.param.name; }

// ---- the behaviours --------------------------------------------------------------------

TEST_P(Modes, FromTheStartEveryFrameOnceOnItsWorkerInPairOrder)
{
    const mode m = GetParam();
    auto r = in_child([&] {
        devices dv;
        constexpr uint32_t N = 3000;
        std::map<int, std::vector<uint32_t>> sent;
        std::thread sender;
        if (m.replay) {
            ASSERT_NO_FATAL_FAILURE(write_dumpfile(m, N));
        } else {
            ASSERT_TRUE(make_devices(m, dv));
            // Frames arrive from before dl_io_init until well after dl_io_run.
            sender = std::thread([&] { send_stream(m, dv, 0, N, 250, &sent); });
            usleep(30 * 1000);
        }
        ASSERT_EQ(init_mode(m, dv, {}), 0);
        usleep(300 * 1000); // the host makes its send handles here
        EXPECT_EQ(g_before_run.load(), 0) << "frames reached the callback before dl_io_run";
        EXPECT_EQ(seen_count(), 0u);
        run_backend();
        if (sender.joinable())
            sender.join();
        if (m.replay)
            for (uint32_t i = 0; i < N; i++)
                if (frame_is_mine(m, i))
                    sent[0].push_back(i);
        // Every frame sent from the first one delivered on: with a queue of
        // 10000 nothing need be dropped, but what is counted is accounted.
        size_t expected_at_least = 0;
        for (auto &[dir, v] : sent)
            expected_at_least += v.size() / 2;
        wait_quiet(expected_at_least);
        const auto got = seen();
        std::map<int, std::set<uint32_t>> by_dir;
        std::map<std::pair<int, int>, long> last; // (dir, pair) -> index
        for (auto &s : got) {
            const long idx = live_index(s.data.data(), s.data.size());
            ASSERT_GE(idx, 0) << "a frame the test did not send";
            EXPECT_TRUE(by_dir[s.dir].insert((uint32_t)idx).second) << "delivered twice: " << idx;
            EXPECT_EQ(s.data, stream_frame((uint32_t)idx, s.dir)) << "bytes of " << idx;
            EXPECT_EQ((unsigned)s.worker, __pcap_dispatch_thread(s.data.data(), (uint32_t)s.data.size()))
                << "frame " << idx << " not on the dispatcher's worker";
            if (m.two_devices()) {
                EXPECT_EQ((int)(idx % 2), s.dir) << "frame " << idx << " with the wrong direction";
            } else {
                EXPECT_EQ(s.dir, IO_DIR_UP);
            }
            const auto key = std::make_pair(s.dir, (int)(idx % PAIRS));
            auto it = last.find(key);
            if (it != last.end()) {
                EXPECT_GT(idx, it->second) << "pair " << key.second << " out of wire order";
            }
            last[key] = idx;
        }
        // Per device: from the first frame delivered on, all of the device's
        // frames delivered or counted (capture starts at one instant).
        size_t from_start = 0, delivered = 0;
        for (auto &[dir, v] : sent) {
            auto &d = by_dir[dir];
            ASSERT_FALSE(d.empty()) << "nothing delivered in direction " << dir;
            const uint32_t first = *d.begin();
            std::vector<uint32_t> missing;
            for (uint32_t i : v) {
                from_start += i >= first;
                if (i >= first && !d.count(i))
                    missing.push_back(i);
            }
            if (!missing.empty()) {
                std::string list;
                for (size_t k = 0; k < missing.size() && k < 12; k++) {
                    const bytes f = stream_frame(missing[k], dir);
                    list += " " + std::to_string(missing[k]) + "(w" +
                            std::to_string(__pcap_dispatch_thread(f.data(), (uint32_t)f.size())) + ")";
                }
                printf("%zu frames not delivered in direction %d from %u, the first:%s ... the last %u\n",
                       missing.size(), dir, first, list.c_str(), missing.back());
            }
            delivered += d.size();
            if (m.replay) {
                EXPECT_EQ(first, v.front()) << "a replay delivers the file from its first frame";
            }
        }
        const long counted = drops_counted();
        EXPECT_EQ(delivered + (size_t)counted, from_start) << "frames neither delivered nor counted";
        uint64_t strays = 0;
        for (int d = 0; d < 2; d++)
            for (int t = 0; t < WORKERS; t++)
                strays += pio_rtc_readers[d][t].strays.load();
        printf("%s: %zu of %zu frames from the start delivered, %ld counted, %llu strays\n", m.name, delivered,
               from_start, counted, (unsigned long long)strays);
    });
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_P(Modes, TheFilterAndAFilterThatDoesNotCompile)
{
    const mode m = GetParam();
    for (const char *filter : {"udp dst port 7000", "udp port ((("}) {
        SCOPED_TRACE(filter);
        const bool compiles = filter[4] == 'd';
        auto r = in_child([&] {
            devices dv;
            constexpr uint32_t N = 200;
            if (m.replay) {
                ASSERT_NO_FATAL_FAILURE(write_dumpfile(m, N));
            } else {
                ASSERT_TRUE(make_devices(m, dv));
            }
            auto sockets_now = [] {
                int n = 0;
                DIR *d = opendir("/proc/self/fd");
                while (struct dirent *e = d ? readdir(d) : nullptr) {
                    char link[64] = {};
                    if (readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1) > 0 &&
                        strncmp(link, "socket:", 7) == 0)
                        n++;
                }
                if (d)
                    closedir(d);
                return n;
            };
            const int sockets_before = sockets_now();
            const int rc = init_mode(m, dv, {filter, 0});
            if (!compiles && m.serial()) {
                // In-line never forwards what its filter was to keep out: the
                // start fails, and leaves nothing of its own behind.
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(sockets_now(), sockets_before) << "a failed start left sockets open";
                usleep(100 * 1000);
                EXPECT_EQ(seen_count(), 0u);
                return;
            }
            ASSERT_EQ(rc, 0);
            run_backend();
            if (!m.replay)
                send_stream(m, dv, 0, N, 200);
            const uint64_t want =
                mine_of(m, N, compiles ? +[](uint32_t i) { return i % 2 == 0; } : nullptr);
            wait_quiet(want, 10000);
            std::set<long> got;
            for (auto &s : seen()) {
                const long idx = live_index(s.data.data(), s.data.size());
                ASSERT_GE(idx, 0);
                EXPECT_TRUE(got.insert(idx).second) << "delivered twice: " << idx;
                if (compiles) {
                    EXPECT_EQ(idx % 2, 0) << "the filter let " << idx << " through";
                }
            }
            EXPECT_EQ(got.size() + (size_t)drops_counted(), want);
        });
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        if (!compiles) {
            EXPECT_TRUE(r.has("Compile pcap filter 'udp port ((('")) << r.out;
        }
    }
}

TEST_P(Modes, IdleCadenceFollowsThePollingSetting)
{
    const mode m = GetParam();
    if (m.replay)
        GTEST_SKIP() << "a file is never quiet: its capture call returns nothing only at its end";
    for (int polling : {-1, 1, 0}) {
        SCOPED_TRACE("g_PollingFunNum " + std::to_string(polling));
        auto r = in_child([&] {
            devices dv;
            ASSERT_TRUE(make_devices(m, dv));
            ASSERT_EQ(init_mode(m, dv, {"", polling}), 0);
            usleep(100 * 1000);
            for (int t = 0; t < WORKERS; t++)
                EXPECT_EQ(idle_calls(t), 0u) << "idle before dl_io_run";
            run_backend();
            if (polling != 0) {
                for (int t = 0; t < WORKERS; t++)
                    EXPECT_GT(wait_counter([t] { return idle_calls(t); }, 1, 5000), 0u)
                        << "worker " << t << " never told its link is quiet";
            } else {
                usleep(300 * 1000);
                for (int t = 0; t < WORKERS; t++)
                    EXPECT_EQ(idle_calls(t), 0u) << "a blocking capture made idle elements";
            }
            send_stream(m, dv, 0, 40, 0);
            EXPECT_EQ(wait_counter(seen_count, 40, 10000), 40u) << "frames are still captured";
        });
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// The device goes away (deleted with its peer: the link goes down first,
// then the device is unregistered) while frames come or on a quiet link.
TEST_P(Modes, DeviceDeletedEndsTheRunWithinASecond)
{
    const mode m = GetParam();
    if (m.replay)
        GTEST_SKIP() << "a replay reads a file, not a device";
    // The race: the kernel raises its one socket error when the link goes
    // down, which libpcap may take while the device still exists; nothing
    // is said when it is then unregistered. Set down first, it always is.
    constexpr int REPEATS = 6;
    for (int rep = 0; rep < REPEATS; rep++) {
        const bool traffic = rep % 2 == 0;
        const bool down_first = rep >= 2;
        const bool down_device = m.two_devices() && rep % 4 >= 2;
        SCOPED_TRACE(std::string(traffic ? "under traffic" : "idle") + (down_first ? ", set down first" : "") +
                     (down_device ? ", the down device" : "") + ", run " + std::to_string(rep));
        std::atomic<uint64_t> *deleted_at = static_cast<std::atomic<uint64_t> *>(
            mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(deleted_at, MAP_FAILED);
        deleted_at->store(0);
        auto r = run_child("/tmp", [&] {
            std::string why;
            if (!enter_private_netns(why))
                _exit(4);
            devices dv;
            if (!make_devices(m, dv) || init_mode(m, dv, {"", 0}) != 0)
                _exit(5);
            run_backend();
            // The back end ends this process: the sender is never joined.
            if (traffic)
                std::thread([&] {
                    for (uint32_t i = 0;; i++) {
                        const int dir = m.two_devices() ? (int)(i % 2) : 0;
                        const bytes f = stream_frame(i, dir);
                        if (send(dv.into[dir], f.data(), f.size(), 0) < 0)
                            usleep(100);
                        usleep(50);
                    }
                }).detach();
            wait_counter(seen_count, traffic ? 100 : 0, 5000);
            usleep(traffic ? 50 * 1000 : 200 * 1000);
            const std::string &captured = down_device ? dv.c : dv.b, &peer = down_device ? dv.d : dv.a;
            if (down_first) {
                sh("ip link set " + captured + " down");
                usleep(200 * 1000);
            }
            deleted_at->store(pio_monotonic_ns());
            sh("ip link del " + peer); // takes the captured device with it
            sleep(8);
            printf("still running 8 s after the device was deleted\n");
            fflush(stdout);
            _exit(6);
        }, 20);
        const uint64_t ended = pio_monotonic_ns();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.has("pcap err, ")) << r.out;
        if (deleted_at->load() != 0 && r.status == 1) {
            const double s = (double)(ended - deleted_at->load()) / 1e9;
            EXPECT_LT(s, DEVICE_GONE_BOUND_S) << "the run ended " << s << " s after the device went";
        }
        munmap(deleted_at, sizeof(std::atomic<uint64_t>));
    }
}

// A link set down pauses capture; once it is up again capture goes on and
// the run never ends for it.
TEST_P(Modes, DeviceSetDownAndUpAgainCaptureResumes)
{
    const mode m = GetParam();
    if (m.replay)
        GTEST_SKIP() << "a replay reads a file, not a device";
    for (bool traffic : {true, false}) {
        SCOPED_TRACE(traffic ? "under traffic" : "idle");
        auto r = in_child([&] {
            devices dv;
            ASSERT_TRUE(make_devices(m, dv));
            ASSERT_EQ(init_mode(m, dv, {"", 0}), 0);
            run_backend();
            std::atomic<bool> stop{false};
            std::thread sender([&] {
                for (uint32_t i = 0; traffic && !stop.load(); i++) {
                    const int dir = m.two_devices() ? (int)(i % 2) : 0;
                    const bytes f = stream_frame(i, dir);
                    if (send(dv.into[dir], f.data(), f.size(), 0) < 0)
                        usleep(100);
                    usleep(100);
                }
            });
            usleep(200 * 1000);
            auto set_link = [&](const char *state) {
                EXPECT_EQ(sh("ip link set " + dv.b + " " + state), 0);
                if (m.two_devices()) {
                    EXPECT_EQ(sh("ip link set " + dv.c + " " + state), 0);
                }
            };
            set_link("down");
            usleep(600 * 1000);
            set_link("up");
            usleep(300 * 1000);
            stop.store(true);
            sender.join();
            wait_quiet(0, 1000);
            const uint64_t before = seen_count();
            send_stream(m, dv, 100000, 100100, 100);
            EXPECT_GE(wait_counter(seen_count, before + 100, 10000), before + 100)
                << "capture did not resume after the link came up";
        });
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(r.has("pcap err")) << r.out;
    }
}

std::atomic<long> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A host with a signal handler of its own (pktio has one for SIGINT and
// its timers): every system call of the back end may come back EINTR, at
// any moment from before dl_io_init on.
TEST_P(Modes, HostSignalsAtAnyMomentLoseNothing)
{
    const mode m = GetParam();
    auto r = in_child([&] {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sa.sa_flags = 0; // no SA_RESTART
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        std::atomic<bool> stop{false};
        std::thread signaller([&] {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &s, nullptr);
            while (!stop.load()) {
                kill(getpid(), SIGUSR1);
                usleep(300);
            }
        });
        devices dv;
        constexpr uint32_t N = 1000;
        if (m.replay) {
            ASSERT_NO_FATAL_FAILURE(write_dumpfile(m, N));
        } else {
            ASSERT_TRUE(make_devices(m, dv));
        }
        ASSERT_EQ(init_mode(m, dv, {"", -1}), 0);
        run_backend();
        usleep(100 * 1000);
        if (!m.replay)
            send_stream(m, dv, 0, N, 100);
        const uint64_t mine = mine_of(m, N);
        EXPECT_EQ(wait_counter(seen_count, mine, 15000) + (uint64_t)drops_counted(), mine);
        stop.store(true);
        signaller.join();
        EXPECT_GT(g_signals.load(), 10);
    });
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.has("pcap err")) << r.out;
}

// The host ends the process (exit, its handlers and destructors) while the
// capture runs: it ends with the host's status, promptly.
TEST_P(Modes, ExitWhileCapturing)
{
    const mode m = GetParam();
    if (m.replay)
        GTEST_SKIP() << "a replay ends by itself: see the replay tests' end of file and exit callback";
    auto r = in_child([&] {
        devices dv;
        ASSERT_TRUE(make_devices(m, dv));
        ASSERT_EQ(init_mode(m, dv, {"", 0}), 0);
        run_backend();
        std::thread([&] { send_stream(m, dv, 0, 100000, 20); }).detach();
        wait_counter(seen_count, 200, 5000);
        fflush(nullptr);
        exit(7);
    }, 30);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_FALSE(r.has("pcap err")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(AllModes, Modes, ::testing::ValuesIn(MODES), mode_name);

} // namespace

namespace {

using namespace pio_test;

// 128 workers reading their own sockets need two descriptors each and a
// ring: under a low open-file limit the start-up fails with a message that
// names the cause, never a misleading one.
TEST(StartUp, OutOfDescriptorsNamesTheCause)
{
    if (!is_root())
        GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";
    auto r = run_child("/tmp", [] {
        std::string why;
        if (!enter_private_netns(why))
            _exit(4);
        const std::string stem = dev_stem("mdf");
        if (!make_veth(stem + "a", stem + "b"))
            _exit(5);
        struct rlimit lim = {300, 300};
        setrlimit(RLIMIT_NOFILE, &lim);
        setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
        dl_io_set_capdev_parallel((stem + "b").c_str());
        dl_io_set_work_thread_num(128);
        const int rc = dl_io_init(0, nullptr);
        printf("dl_io_init %d\n", rc);
        fflush(stdout);
        _exit(rc == 0 ? 0 : 6);
    });
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("Too many open files")) << r.out;
    EXPECT_FALSE(r.has("create work queue error")) << r.out;
}

} // namespace
