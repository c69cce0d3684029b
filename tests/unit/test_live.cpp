// SPDX-License-Identifier: BSD-3-Clause
// Live capture on veth pairs, inside the back end: a test host in a child
// process of its own (in a private network namespace) captures with
// dl_io_init/dl_io_run while its main thread sends numbered frames into the
// far end of the pair. Judged by what the callback got, the back end's drop
// counters and the kernel's interface counters.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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

namespace {

using namespace pio_test;
using pio_test::child_result;

// ---- the child's host --------------------------------------------------------------
struct live_host {
    int topology = TOPOLOGY_PARALLEL_DEFAULT;
    std::string up, down;
    int workers = 1;
    int queue = 10000;
    std::string filter;
    int polling = 0;
    int sleep_us = 0; // time the callback takes per frame
    int slow_worker = -1; // the worker whose callback takes it; -1: all
    int verdict = 0;
};
live_host g_host;

struct seen_frame {
    int worker;
    int dir;
    bytes data;
};
std::mutex g_mu;
std::vector<seen_frame> g_seen;

// Set: each callback parks its worker for good (a process about to let go
// of its sockets while its workers neither read nor end the process).
std::atomic<bool> g_park{false};
std::atomic<int> g_parked{0};

int record_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    if (g_park.load()) {
        g_parked++;
        for (;;)
            pause();
    }
    if (g_host.sleep_us && (g_host.slow_worker < 0 || g_host.slow_worker == t))
        usleep((useconds_t)g_host.sleep_us);
    const auto *p = static_cast<const uint8_t *>(pkt->raw_pkt_data);
    std::lock_guard<std::mutex> l(g_mu);
    g_seen.push_back({t, dir, bytes(p, p + pkt->raw_pkt_len)});
    return g_host.verdict;
}

std::vector<seen_frame> seen()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_seen;
}

size_t seen_count()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_seen.size();
}

uint64_t idle_calls()
{
    uint64_t n = 0;
    for (auto &w : g_host_worker_stats)
        n += w.idle_calls.load(std::memory_order_relaxed);
    return n;
}

// This process's threads called name, as they are now.
std::vector<pid_t> threads_named_now(const std::string &name)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        char comm[32] = {};
        FILE *f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
        if (f == nullptr)
            continue;
        bool named = fgets(comm, sizeof comm, f) != nullptr && name + "\n" == comm;
        fclose(f);
        if (named)
            found.push_back((pid_t)atoi(e->d_name));
    }
    closedir(d);
    return found;
}

// This process's threads called name, once there are n of them (or after
// 10 s, those there are).
std::vector<pid_t> threads_named(const std::string &name, size_t n)
{
    std::vector<pid_t> found = threads_named_now(name);
    for (int tries = 0; tries < 1000 && found.size() < n; tries++) {
        usleep(10000);
        found = threads_named_now(name);
    }
    return found;
}

// Who reads the device: "rtc", the workers themselves; otherwise that many
// capture threads.
void set_readers(const char *threads)
{
    if (strcmp(threads, "rtc") == 0)
        setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
    else
        setenv("PACKET_IO_CAPTURE_THREADS", threads, 1);
}

void start_live()
{
    g_PollingFunNum = g_host.polling;
    ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE), 0);
    ASSERT_EQ(dl_io_set_topology_mode(g_host.topology), 0);
    ASSERT_EQ(dl_io_set_work_thread_num(g_host.workers), 0);
    ASSERT_EQ(dl_io_set_cap_buf_queue(g_host.queue), 0);
    ASSERT_EQ(dl_io_set_capture_filter(g_host.filter.c_str()), 0);
    if (g_host.down.empty())
        ASSERT_EQ(dl_io_set_capdev_parallel(g_host.up.c_str()), 0);
    else
        ASSERT_EQ(dl_io_set_capdev_serial(g_host.up.c_str(), g_host.down.c_str()), 0);
    dl_io_register_cb(record_frame);
    ASSERT_EQ(dl_io_init(0, nullptr), 0);
    std::thread(dl_io_run).detach();
}

// Runs body in a child in a private network namespace; the child's gtest
// failures make its status non-zero and come back in its output.
template <class F> child_result in_child_netns(F body, int timeout_s = 40)
{
    auto r = run_in_private_netns("/tmp", body, timeout_s);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    return r;
}

#define NEEDS_ROOT()                                                                                   \
    do {                                                                                               \
        if (!is_root())                                                                                \
            GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";           \
    } while (0)

// Waits until the callback has had want frames: on a loaded machine that
// may take seconds, so the bound is a hang guard, well inside the child's
// time limit. Then a moment for anything beyond want (a frame delivered twice).
void wait_seen(size_t want, int timeout_ms = 20000)
{
    wait_counter([] { return (uint64_t)seen_count(); }, want, timeout_ms);
    usleep(200 * 1000);
}

// ---- live capture ----------------------------------------------------------------------

// Frames into the far end reach the callback once each, direction 0, with
// their bytes; the filter keeps only its frames; frames that the capturing
// host sends out of the captured device itself are never captured. Judged
// against what the kernel handed to the device (a watch of the test's own
// beside the capture), not against what the sender meant to send.
// A filter that does not compile leaves the capture unfiltered, with one
// capture thread or several, or with the workers reading their own sockets.
TEST(LiveCapture, InboundFramesWithTheirBytesAndTheFilter)
{
    struct row {
        const char *filter;
        const char *threads; // PACKET_IO_CAPTURE_THREADS
        bool (*kept)(uint32_t idx);
    } rows[] = {
        {"", "1", [](uint32_t) { return true; }},
        {"udp dst port 7000", "1", [](uint32_t i) { return i % 2 == 0; }},
        {"", "4", [](uint32_t) { return true; }},
        {"udp dst port 7000", "4", [](uint32_t i) { return i % 2 == 0; }},
        {"udp port (((", "1", [](uint32_t) { return true; }},
        {"udp port (((", "4", [](uint32_t) { return true; }},
        // The workers reading their own sockets: "rtc".
        {"udp dst port 7000", "rtc", [](uint32_t i) { return i % 2 == 0; }},
        {"udp port (((", "rtc", [](uint32_t) { return true; }},
    };
    NEEDS_ROOT();
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.filter) + ", " + r.threads + " capture threads");
        in_child_netns([&] {
            set_readers(r.threads);
            const std::string stem = dev_stem("lvc"), a = stem + "a", b = stem + "b";
            ASSERT_TRUE(make_veth(a, b));
            int into = packet_socket(a), out_of = packet_socket(b);
            ASSERT_GE(into, 0);
            ASSERT_GE(out_of, 0);
            device_watch at_b(b);
            ASSERT_GE(at_b.fd, 0);
            g_host.up = b;
            g_host.workers = 3;
            g_host.filter = r.filter;
            ASSERT_NO_FATAL_FAILURE(start_live());

            constexpr uint32_t N = 200, OWN = 50;
            std::map<uint32_t, bytes> sent;
            for (uint32_t i = 0; i < N; i++) {
                bytes f = live_frame(i, 60 + (i * 37) % 1400, (uint8_t)(1 + i % 9), 50, i % 2 ? 7001 : 7000);
                ASSERT_TRUE(send_frame(into, f));
                sent.emplace(i, f);
            }
            for (uint32_t i = 1000; i < 1000 + OWN; i++) // out of the captured device
                ASSERT_TRUE(send_frame(out_of, live_frame(i, 100, 50, 1)));
            at_b.collect(N, OWN);
            ASSERT_EQ(at_b.lost(), 0u) << "the test's watch of the device lost frames";
            EXPECT_EQ(at_b.out.size(), OWN) << "the host's own frames did not leave the device";
            // The frames that the capture was offered and its filter keeps.
            std::map<uint32_t, bytes> want;
            for (auto &f : at_b.in) {
                const uint32_t idx = (uint32_t)live_index(f.data(), f.size());
                ASSERT_EQ(f, sent.at(idx)) << "the kernel changed frame " << idx;
                if (r.kept(idx))
                    want.emplace(idx, f);
            }
            ASSERT_GT(want.size(), 0u);
            if (at_b.in.size() != N)
                printf("the device received %zu of the %u frames sent\n", at_b.in.size(), N);
            wait_seen(want.size());

            std::set<uint32_t> got;
            for (auto &s : seen()) {
                long idx = live_index(s.data.data(), s.data.size());
                ASSERT_GE(idx, 0) << "a frame that the test did not send";
                EXPECT_LT(idx, 1000) << "captured a frame the host sent itself";
                EXPECT_TRUE(got.insert((uint32_t)idx).second) << "delivered twice: " << idx;
                EXPECT_EQ(s.dir, IO_DIR_UP);
                EXPECT_GE(s.worker, 0);
                EXPECT_LT(s.worker, 3);
                auto it = want.find((uint32_t)idx);
                ASSERT_NE(it, want.end()) << "the filter let " << idx << " through";
                EXPECT_EQ(s.data, it->second) << "bytes of " << idx;
            }
            EXPECT_EQ(got.size(), want.size());
            for (int t = 0; t < 3; t++)
                EXPECT_EQ(dl_io_get_app_drop_num(t), 0);
        });
    }
}

// Idle elements come from capture calls that return without a frame: never
// with the blocking loop, all the time with polling and with a read timeout.
TEST(LiveCapture, IdleElementsFollowThePollingSetting)
{
    struct row {
        int polling;
        bool idle;
    } rows[] = {{0, false}, {1, true}, {-1, true}};
    NEEDS_ROOT();
    for (auto &r : rows) {
        SCOPED_TRACE("g_PollingFunNum " + std::to_string(r.polling));
        in_child_netns([&] {
            const std::string stem = dev_stem("lvi"), a = stem + "a", b = stem + "b";
            ASSERT_TRUE(make_veth(a, b));
            int into = packet_socket(a);
            ASSERT_GE(into, 0);
            g_host.up = b;
            g_host.workers = 2;
            g_host.polling = r.polling;
            ASSERT_NO_FATAL_FAILURE(start_live());
            // A quiet link: idle elements come within a few ms, or (blocking)
            // never.
            uint64_t quiet = 0;
            if (r.idle)
                quiet = wait_counter(idle_calls, 1, 10000);
            else
                usleep(300 * 1000);
            for (uint32_t i = 0; i < 20; i++)
                ASSERT_TRUE(send_frame(into, live_frame(i, 80, (uint8_t)i, 99)));
            wait_seen(20);
            EXPECT_EQ(seen_count(), 20u) << "frames are still captured";
            if (r.idle) {
                EXPECT_GT(quiet, 0u);
            } else {
                EXPECT_EQ(idle_calls(), 0u);
            }
        });
    }
}

// A burst into a slow callback with a tiny queue: every frame that reached
// the device is delivered once or counted once, by the back end or by libpcap.
// libpcap's figure is current after a request whether frames follow it or
// the link has gone quiet.
TEST(LiveCapture, DropAccountingIsExact)
{
    NEEDS_ROOT();
    for (int probes : {10, 0}) {
    SCOPED_TRACE(probes ? "the request served by later frames" : "the request served on a quiet link");
    auto r = in_child_netns([probes] {
        const std::string stem = dev_stem("lvd"), a = stem + "a", b = stem + "b";
        ASSERT_TRUE(make_veth(a, b));
        int into = packet_socket(a);
        ASSERT_GE(into, 0);
        g_host.up = b;
        g_host.workers = 2;
        g_host.queue = 2;
        g_host.sleep_us = 500;
        // The capture thread stalls on its first frame until the whole burst
        // is sent (however slow the sender is, as under a sanitizer), so that
        // the burst overruns libpcap's ring as well as the workers' queues:
        // the ring of a slot per frame, which holds some 8000 of them (the
        // block ring would hold the burst many times over).
        setenv("PACKET_IO_IMMEDIATE", "1", 1);
        pio_frame_store_bytes = 0; // every copy through the seam
        static std::atomic<bool> burst_sent{false};
        pio_frame_alloc = [](size_t n) -> void * {
            static std::atomic<bool> stalled{false};
            if (!stalled.exchange(true))
                for (int i = 0; i < 1000 && !burst_sent.load(); i++)
                    usleep(10 * 1000);
            return malloc(n);
        };
        ASSERT_NO_FATAL_FAILURE(start_live());
        const dev_counters b0 = read_counters(b), a0 = read_counters(a);

        // More frames than libpcap's ring has slots (about 8000 of the
        // snapshot length in its 128 MB).
        uint32_t sent = 0;
        uint64_t refused = 0; // by the kernel's backlog, and sent again
        for (; sent < 12000; sent++)
            ASSERT_TRUE(send_frame(into, live_frame(sent, 600 + sent % 400, (uint8_t)(sent % 16), 200), &refused));
        burst_sent.store(true);
        // Let the workers finish what they queued.
        size_t last = 0;
        for (int quiet = 0; quiet < 3;) {
            usleep(100 * 1000);
            size_t n = seen_count();
            quiet = n == last ? quiet + 1 : 0;
            last = n;
        }
        // libpcap's figure is sampled on request by the next captured frame,
        // or on a quiet link by the capture thread within 100 ms: ask, send
        // slow probes (or nothing), ask again; on a loaded machine the
        // capture thread may come to the request later, so again until the
        // figures account for every frame that reached the device (or 20 s
        // passed: then the checks below show what is missing).
        long lib = 0, app = 0;
        uint64_t arrived = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            dl_io_get_lib_drop_num();
            for (int k = 0; k < probes; k++, sent++) {
                ASSERT_TRUE(send_frame(into, live_frame(sent, 64, 1, 200), &refused));
                usleep(5 * 1000);
            }
            usleep(100 * 1000);
            lib = dl_io_get_lib_drop_num();
            app = 0;
            for (int t = 0; t < 2; t++)
                app += dl_io_get_app_drop_num(t);
            arrived = read_counters(b).rx_packets - b0.rx_packets;
        } while (seen_count() + (uint64_t)app + (uint64_t)lib != arrived && std::chrono::steady_clock::now() < end);
        // A frame the kernel dropped on the way without telling the sender.
        const uint64_t lost_before = read_counters(a).tx_dropped - a0.tx_dropped - refused;
        EXPECT_EQ(arrived + lost_before, sent) << "the kernel's count of frames that reached the device";
        std::set<long> idx;
        for (auto &s : seen()) {
            long i = live_index(s.data.data(), s.data.size());
            ASSERT_GE(i, 0);
            ASSERT_LT(i, (long)sent);
            EXPECT_TRUE(idx.insert(i).second) << "delivered twice: " << i;
        }
        const uint64_t delivered = idx.size();
        printf("sent %u, reached the device %llu, delivered %llu, back-end drops %ld, libpcap drops %ld\n", sent,
               (unsigned long long)arrived, (unsigned long long)delivered, app, lib);
        EXPECT_GT(app, 0) << "the burst should overrun the tiny queues";
        EXPECT_GT(lib, 0) << "the burst should overrun libpcap's ring while the capture thread stalls";
        EXPECT_EQ(delivered + (uint64_t)app + (uint64_t)lib, arrived);
        EXPECT_EQ(seen_count(), delivered);
    });
    for (auto &l : r.lines())
        if (l.rfind("sent ", 0) == 0)
            printf("%s\n", l.c_str());
    }
}

// A filter that does not compile leaves a capture unfiltered, but never an
// in-line topology: that would forward what the filter was to keep out.
TEST(LiveCapture, InLineTopologyNeverRunsWithoutItsFilter)
{
    NEEDS_ROOT();
    struct row {
        int topology;
        int init;
        const char *says;
    } rows[] = {
        {TOPOLOGY_PARALLEL_DEFAULT, 0, ""},
        {TOPOLOGY_SERIAL_ONE_DEV, -1, "[Error]Can't start in-line on device:'"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.topology);
        auto r = in_child_netns([&] {
            const std::string stem = dev_stem("lvf"), a = stem + "a", b = stem + "b";
            ASSERT_TRUE(make_veth(a, b));
            ASSERT_EQ(dl_io_set_topology_mode(row.topology), 0);
            ASSERT_EQ(dl_io_set_capdev_parallel(b.c_str()), 0);
            ASSERT_EQ(dl_io_set_capture_filter("udp port ((("), 0);
            EXPECT_EQ(dl_io_init(0, nullptr), row.init);
        });
        EXPECT_TRUE(r.has("Compile pcap filter 'udp port (((' error:")) << r.out;
        EXPECT_TRUE(r.has(row.says)) << r.out;
    }
}

// ---- two devices in line --------------------------------------------------------------

// Both capture threads feed the same workers (both directions of a pair go to
// one worker); every frame leaves once through the other device, in order
// per flow, and nothing forwarded is captured again. Run under the thread
// sanitizer as well.
TEST(LiveBridge, TwoCaptureThreadsFeedTheSameWorkers)
{
    NEEDS_ROOT();
    auto r = in_child_netns([] {
        const std::string stem = dev_stem("lvb");
        const std::string a = stem + "a", u = stem + "u", d = stem + "d", b = stem + "b";
        ASSERT_TRUE(make_veth(a, u));
        ASSERT_TRUE(make_veth(d, b));
        int at_a = packet_socket(a, 16 << 20), at_b = packet_socket(b, 16 << 20);
        ASSERT_GE(at_a, 0);
        ASSERT_GE(at_b, 0);
        g_host.topology = TOPOLOGY_SERIAL_TWO_DEV;
        g_host.up = u;
        g_host.down = d;
        g_host.workers = 3;
        g_host.verdict = 1;
        ASSERT_NO_FATAL_FAILURE(start_live());
        const dev_counters u0 = read_counters(u), d0 = read_counters(d);

        // The capture threads keep off the CPUs the host bound the workers
        // to, where enough others remain; otherwise they keep the caller's.
        cpu_set_t caller, workers, left, mine;
        ASSERT_EQ(sched_getaffinity(0, sizeof caller, &caller), 0);
        ASSERT_TRUE(pio_workers_cpus(&workers, 5000000000u));
        const bool room = pio_capture_cpus(&caller, &workers, 2, &left);
        const std::vector<pid_t> capture = threads_named("vorn", 2);
        ASSERT_EQ(capture.size(), 2u) << "the capture threads did not start";
        for (pid_t tid : capture) {
            cpu_set_t at;
            ASSERT_EQ(sched_getaffinity(tid, sizeof at, &at), 0);
            CPU_AND(&mine, &at, &workers);
            if (room)
                EXPECT_EQ(CPU_COUNT(&mine), 0) << "a capture thread may run on a worker's CPU";
            else
                EXPECT_TRUE(CPU_EQUAL(&at, &caller));
        }

        constexpr uint32_t N = 1500;
        auto frame_of = [](uint32_t i, bool from_a) {
            uint8_t x = (uint8_t)(1 + i % 5), y = (uint8_t)(100 + i % 5);
            return from_a ? live_frame(i, 60 + i % 300, x, y) : live_frame(100000 + i, 60 + i % 300, y, x);
        };
        auto sender = [&](const std::string &dev, bool from_a) {
            int fd = packet_socket(dev);
            for (uint32_t i = 0; i < N; i++) {
                if (!send_frame(fd, frame_of(i, from_a)))
                    return;
                usleep(20);
            }
            close(fd);
        };
        std::thread ta(sender, a, true), tb(sender, b, false);
        ta.join();
        tb.join();
        // What the kernel handed to the bridge's devices; all of it comes out
        // at the far ends unless some was dropped (then the wait ends when
        // the link has been quiet for a while).
        const uint64_t offered_up = read_counters(u).rx_packets - u0.rx_packets;
        const uint64_t offered_down = read_counters(d).rx_packets - d0.rx_packets;
        auto at_b_got = receive_frames(at_b, offered_up, 3000), at_a_got = receive_frames(at_a, offered_down, 3000);

        // libpcap's figure of each direction, sampled on request by the next
        // frame of that capture thread: ask, send a probe, wait until the
        // callback has it, ask again.
        uint64_t probes = 0;
        auto probes_seen = [] {
            uint64_t n = 0;
            for (auto &s : seen())
                n += live_index(s.data.data(), s.data.size()) == 200000;
            return n;
        };
        for (const std::string &dev : {a, b}) {
            dl_io_get_lib_drop_num();
            int fd = packet_socket(dev);
            ASSERT_TRUE(send_frame(fd, live_frame(200000, 60, 9, 9)));
            close(fd);
            probes++;
            EXPECT_EQ(wait_counter(probes_seen, probes, 20000), (uint64_t)probes) << "a probe into " << dev;
        }
        const long lib = dl_io_get_lib_drop_num();
        long app = 0;
        for (int t = 0; t < 3; t++)
            app += dl_io_get_app_drop_num(t);

        size_t dir[2] = {};
        std::map<int, std::set<int>> workers_of_flow;
        for (auto &s : seen()) {
            long idx = live_index(s.data.data(), s.data.size());
            if (idx == 200000)
                continue; // a probe
            dir[s.dir & 1]++;
            workers_of_flow[(int)(idx % 100000 % 5)].insert(s.worker);
        }
        printf("sent %u each way; delivered up %zu, down %zu; back-end drops %ld, libpcap drops %ld\n", N, dir[0],
               dir[1], app, lib);
        EXPECT_EQ(dir[0] + dir[1] + (size_t)app + (size_t)lib, offered_up + offered_down)
            << "frames neither delivered nor counted";
        for (auto &[flow, w] : workers_of_flow)
            EXPECT_EQ(w.size(), 1u) << "flow " << flow << " on several workers";

        // Each far end got exactly the frames delivered from the other side,
        // unchanged and in order per flow (flows are i % 5); nothing twice.
        auto judge = [&](const std::vector<bytes> &got, bool from_a, size_t delivered) {
            EXPECT_EQ(got.size(), delivered);
            std::map<int, uint32_t> next;
            std::set<uint32_t> all;
            for (auto &g : got) {
                long idx = live_index(g.data(), g.size());
                uint32_t i = (uint32_t)(from_a ? idx : idx - 100000);
                ASSERT_LT(i, N) << "a frame from the wrong side: " << idx;
                EXPECT_TRUE(all.insert(i).second);
                EXPECT_TRUE(g == frame_of(i, from_a)) << "bytes of " << idx;
                auto &n = next[(int)(i % 5)];
                EXPECT_GE(i, n) << "out of order in flow " << i % 5;
                n = i + 1;
            }
        };
        // Every delivered frame was sent on, the probes too; a send that the
        // kernel's backlog refused counts as a transmit drop of the device.
        auto sent_on = [](const std::string &dev, const dev_counters &c0) {
            return [dev, c0] {
                dev_counters c = read_counters(dev);
                return c.tx_packets - c0.tx_packets + c.tx_dropped - c0.tx_dropped;
            };
        };
        EXPECT_EQ(wait_counter(sent_on(d, d0), dir[0] + 1), dir[0] + 1);
        EXPECT_EQ(wait_counter(sent_on(u, u0), dir[1] + 1), dir[1] + 1);
        judge(at_b_got, true, dir[0] - (read_counters(d).tx_dropped - d0.tx_dropped));
        judge(at_a_got, false, dir[1] - (read_counters(u).tx_dropped - u0.tx_dropped));
    });
    for (auto &l : r.lines())
        if (l.rfind("sent ", 0) == 0)
            printf("%s\n", l.c_str());
}

} // namespace

namespace {

// An IPv4 frame of live_frame's kind between 10.0.7.a and 10.0.7.b behind
// `tags` VLAN tags (the outer one 802.1ad when there are two), or (tags 3)
// behind an MPLS label.
bytes tagged_frame(uint32_t idx, uint8_t a, uint8_t b, uint16_t dport, int tags)
{
    bytes f = live_frame(idx, 90, a, b, dport);
    if (tags == 3) {
        const uint8_t label[4] = {0x00, 0x01, 0x01, 0x40}; // label 16, bottom of the stack
        f[12] = 0x88, f[13] = 0x47;
        f.insert(f.begin() + 14, label, label + 4);
        return f;
    }
    for (int i = 0; i < tags; i++) {
        const uint16_t tpid = (tags == 2 && i == 1) ? 0x88a8 : 0x8100;
        const uint8_t tag[4] = {(uint8_t)(tpid >> 8), (uint8_t)tpid, 0, (uint8_t)(10 + i)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

// The plain frame behind tagged_frame's encapsulation.
bytes untagged(bytes f)
{
    while (f.size() > 18 && (f[12] == 0x81 || f[12] == 0x88) && f[13] != 0x47)
        f.erase(f.begin() + 12, f.begin() + 16);
    if (f.size() > 18 && f[12] == 0x88 && f[13] == 0x47) {
        f.erase(f.begin() + 14, f.begin() + 18);
        f[12] = 0x08, f[13] = 0x00;
    }
    return f;
}

} // namespace

// Several capture threads on one device, in one fanout group: every frame
// once, each on the capture thread of its worker, and both directions of
// each address pair (many port pairs each, each direction behind its own
// encapsulation: none, one or two VLAN tags, an MPLS label) in wire order on
// their worker. Without the variable a device gets a thread per receive queue.
TEST(LiveCapture, CaptureThreadsKeepEachAddressPairInWireOrder)
{
    NEEDS_ROOT();
    struct row {
        const char *threads; // PACKET_IO_CAPTURE_THREADS, or null
        int rx_queues;
        int want;
    } rows[] = {{"4", 1, 4}, {nullptr, 3, 3}, {nullptr, 1, 1}};
    for (const row &c : rows) {
        SCOPED_TRACE(std::string(c.threads ? c.threads : "unset") + ", " + std::to_string(c.rx_queues) + " queues");
        in_child_netns([&c] {
            const std::string stem = dev_stem("lvf"), a = stem + "a", b = stem + "b";
            const std::string q = " numrxqueues " + std::to_string(c.rx_queues);
            ASSERT_EQ(sh("ip link add " + a + q + " type veth peer name " + b + q), 0);
            quiet_device(a);
            quiet_device(b);
            ASSERT_EQ(sh("ip link set " + a + " up && ip link set " + b + " up"), 0);
            int into = packet_socket(a, 16 << 20);
            ASSERT_GE(into, 0);
            device_watch at_b(b);
            ASSERT_GE(at_b.fd, 0);
            if (c.threads)
                setenv("PACKET_IO_CAPTURE_THREADS", c.threads, 1);
            g_host.up = b;
            g_host.workers = 3;
            ASSERT_NO_FATAL_FAILURE(start_live());
            ASSERT_EQ(pio_capture_threads[IO_DIR_UP], c.want);

            // 48 address pairs, each direction of each from 4 ports; the
            // frame's index is its place on the wire.
            constexpr uint32_t N = 6000;
            auto wire_frame = [](uint32_t i) {
                const uint8_t lo = (uint8_t)(1 + i % 48), hi = (uint8_t)(100 + i % 48);
                const bool back = (i / 48) % 2 == 1;
                return tagged_frame(i, back ? hi : lo, back ? lo : hi, (uint16_t)(7000 + i / 96 % 4),
                                    (int)((i % 48 + (back ? 1 : 0)) % 4));
            };
            for (uint32_t i = 0; i < N; i++) {
                ASSERT_TRUE(send_frame(into, wire_frame(i)));
                if (i % 64 == 63)
                    usleep(200); // the kernel's backlog is shared with the rest of the machine
            }
            at_b.collect(N);
            ASSERT_EQ(at_b.lost(), 0u) << "the test's watch of the device lost frames";
            const size_t offered = at_b.in.size(); // what the group's sockets were offered
            ASSERT_GT(offered, 0u);
            wait_seen(offered);

            std::map<int, std::pair<int, long>> last; // pair -> (worker, index)
            std::set<long> got;
            for (auto &s : seen()) {
                bytes plain = untagged(s.data);
                long idx = live_index(plain.data(), plain.size());
                ASSERT_GE(idx, 0);
                ASSERT_LT(idx, (long)N);
                EXPECT_TRUE(got.insert(idx).second) << "delivered twice: " << idx;
                EXPECT_EQ(s.data, wire_frame((uint32_t)idx)) << "bytes of " << idx;
                const int pair = (int)(idx % 48);
                auto it = last.find(pair);
                if (it != last.end()) {
                    EXPECT_EQ(it->second.first, s.worker) << "pair " << pair << " on two workers";
                    EXPECT_GT(idx, it->second.second) << "pair " << pair << " out of wire order";
                }
                last[pair] = {s.worker, idx};
            }
            long app = 0;
            for (int t = 0; t < 3; t++)
                app += dl_io_get_app_drop_num(t);
            EXPECT_EQ(got.size() + (size_t)app, offered) << "frames neither delivered nor counted";
            // The kernel gives capture thread k the frames of the workers w
            // with w mod K = k, so that each thread reads whole address pairs.
            std::vector<uint64_t> want_read((size_t)c.want, 0);
            for (auto &s : seen())
                want_read[(size_t)(s.worker % c.want)]++;
            for (int k = 0; k < c.want; k++)
                EXPECT_EQ(pio_captures[2 * k + IO_DIR_UP].frames.load(), want_read[(size_t)k])
                    << "capture thread " << k << " read frames of other workers";
        });
    }
}

// Frames that keep coming while dl_io_init opens the device and builds the
// group: capture starts at one instant, from which every frame the device
// is offered is delivered once (or counted as a drop), in wire order per
// address pair, and none from before it. One capture thread and four, the
// workers reading their own sockets, and
// a bridge of two devices with 8 each, whose up device captures nothing
// while the down device's rings are built (so none of its rings fills).
TEST(LiveCapture, CaptureStartsAtOneInstantWhileFramesArrive)
{
    NEEDS_ROOT();
    struct row {
        const char *threads;
        bool bridge;
    } rows[] = {{"1", false}, {"4", false}, {"8", true}, {"rtc", false}};
    for (const row &r : rows) {
        const char *threads = r.threads;
        SCOPED_TRACE(std::string(threads) + " capture threads" + (r.bridge ? ", a bridge" : ""));
        in_child_netns([threads, &r] {
            const std::string stem = dev_stem("lvj"), a = stem + "a", b = stem + "b", c = stem + "c", d = stem + "d";
            ASSERT_EQ(sh("ip link add " + a + " numrxqueues 4 type veth peer name " + b + " numrxqueues 4"), 0);
            quiet_device(a);
            quiet_device(b);
            ASSERT_EQ(sh("ip link set " + a + " up && ip link set " + b + " up"), 0);
            if (r.bridge) {
                ASSERT_TRUE(make_veth(c, d));
                g_host.topology = TOPOLOGY_SERIAL_TWO_DEV;
                g_host.down = c;
                setenv("PACKET_IO_RUN_TO_COMPLETION", "0", 1);
            }
            int into = packet_socket(a, 16 << 20);
            ASSERT_GE(into, 0);
            device_watch at_b(b);
            ASSERT_GE(at_b.fd, 0);
            set_readers(threads);
            g_host.up = b;
            g_host.workers = 4;
            g_host.filter = "udp or arp"; // each socket gets it in turn

            // Some 40k frames a second over 64 pairs, from before dl_io_init
            // until well after it.
            std::atomic<bool> started{false}, stop{false};
            std::atomic<uint32_t> sent{0};
            auto wire_frame = [](uint32_t i) {
                const uint8_t lo = (uint8_t)(1 + i % 64), hi = (uint8_t)(100 + i % 64);
                const bool back = (i / 64) % 2 == 1;
                return live_frame(i, 64, back ? hi : lo, back ? lo : hi);
            };
            std::thread sender([&] {
                for (uint32_t i = 0; !stop.load(); i++) {
                    if (!send_frame(into, wire_frame(i)))
                        break;
                    sent.store(i + 1);
                    if (i % 20 == 19)
                        usleep(400);
                    if (i == 200)
                        started.store(true);
                }
            });
            while (!started.load())
                usleep(1000);
            ASSERT_NO_FATAL_FAILURE(start_live());
            const uint32_t at_init = sent.load();
            while (sent.load() < at_init + 4000)
                usleep(1000);
            stop.store(true);
            sender.join();
            const uint32_t n = sent.load();
            at_b.collect(n);
            ASSERT_EQ(at_b.lost(), 0u) << "the test's watch of the device lost frames";
            std::vector<uint32_t> offered;
            for (auto &f : at_b.in)
                offered.push_back((uint32_t)live_index(f.data(), f.size()));
            usleep(300 * 1000);

            std::map<uint32_t, int> got; // index -> times
            std::map<int, std::pair<int, long>> last;
            for (auto &s : seen()) {
                const long idx = live_index(s.data.data(), s.data.size());
                ASSERT_GE(idx, 0);
                got[(uint32_t)idx]++;
                const int pair = (int)(idx % 64);
                auto it = last.find(pair);
                if (it != last.end()) {
                    EXPECT_EQ(it->second.first, s.worker) << "pair " << pair << " on two workers";
                    EXPECT_GT(idx, it->second.second) << "pair " << pair << " out of wire order";
                }
                last[pair] = {s.worker, idx};
            }
            ASSERT_FALSE(got.empty());
            const uint32_t first = got.begin()->first;
            long missing = 0, twice = 0;
            for (uint32_t idx : offered)
                if (idx >= first)
                    missing += got.count(idx) == 0;
            for (auto &g : got)
                twice += g.second > 1;
            long drops = dl_io_get_lib_drop_num();
            usleep(100 * 1000);
            drops = dl_io_get_lib_drop_num();
            for (int t = 0; t < 4; t++)
                drops += dl_io_get_app_drop_num(t);
            printf("first frame delivered: %u of %u sent (%u before dl_io_init returned)\n", first, n, at_init);
            EXPECT_EQ(missing, drops) << "frames after the first delivered neither delivered nor counted";
            EXPECT_EQ(twice, 0);
            EXPECT_LE(first, at_init) << "capture started only after dl_io_init returned";
            if (r.bridge) {
                EXPECT_EQ(drops, 0) << "a ring filled while the other device's were built";
            }
        });
    }
}

// Ring memory in all stays within the device's budget (128 MB), whatever
// the capture threads and the mode; the figure is what the kernel maps.
TEST(LiveCapture, RingMemoryStaysWithinTheDevicesBudget)
{
    NEEDS_ROOT();
    struct row {
        const char *threads, *immediate;
        int topology;
    } rows[] = {{"1", "0", TOPOLOGY_PARALLEL_DEFAULT},  {"16", "0", TOPOLOGY_PARALLEL_DEFAULT},
                {"1", "1", TOPOLOGY_PARALLEL_DEFAULT},  {"16", "1", TOPOLOGY_PARALLEL_DEFAULT},
                {"16", "0", TOPOLOGY_SERIAL_ONE_DEV}, {"3", "0", TOPOLOGY_SERIAL_ONE_DEV}};
    for (const row &c : rows) {
        SCOPED_TRACE(std::string(c.threads) + " threads, immediate " + c.immediate + ", topology " +
                     std::to_string(c.topology));
        auto r = in_child_netns([&c] {
            const std::string stem = dev_stem("lvr"), a = stem + "a", b = stem + "b";
            ASSERT_TRUE(make_veth(a, b));
            setenv("PACKET_IO_CAPTURE_THREADS", c.threads, 1);
            setenv("PACKET_IO_IMMEDIATE", c.immediate, 1);
            ASSERT_EQ(dl_io_set_topology_mode(c.topology), 0);
            ASSERT_EQ(dl_io_set_capdev_parallel(b.c_str()), 0);
            ASSERT_EQ(dl_io_init(0, nullptr), 0);
        });
        const size_t at = r.out.find("kernel ring ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const double mb = atof(r.out.c_str() + at + strlen("kernel ring "));
        EXPECT_GT(mb, 64.0) << r.out;
        EXPECT_LE(mb, 128.0) << r.out;
    }
}

// With several capture threads each worker is told the link is quiet by the
// thread that reads its frames: a stream for worker 0 alone (frames without
// IP) keeps its thread busy, and worker 1's thread still finds nothing and
// says so.
TEST(LiveCapture, IdleElementsComeFromTheThreadThatFeedsTheWorker)
{
    NEEDS_ROOT();
    in_child_netns([] {
        const std::string stem = dev_stem("lvk"), a = stem + "a", b = stem + "b";
        ASSERT_TRUE(make_veth(a, b));
        int into = packet_socket(a);
        ASSERT_GE(into, 0);
        setenv("PACKET_IO_CAPTURE_THREADS", "2", 1);
        g_host.up = b;
        g_host.workers = 2;
        g_host.polling = -1; // an idle element after each read timeout without a frame
        ASSERT_NO_FATAL_FAILURE(start_live());
        bytes f = live_frame(1, 64, 1, 2);
        f[12] = 0x88, f[13] = 0xb5; // not IP: worker 0, capture thread 0
        const uint64_t before = g_host_worker_stats[1].idle_calls.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        int sent = 0;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(send_frame(into, f));
            sent++;
            usleep(200);
        }
        const uint64_t quiet_side = g_host_worker_stats[1].idle_calls.load() - before;
        wait_seen((size_t)sent);
        EXPECT_GT(quiet_side, 50u) << "worker 1's capture thread said nothing while it had nothing";
    });
}

// Run to completion: each worker reads its own socket of the device; every
// frame is called back once on the worker the dispatcher picks for it (by
// the kernel's choice, so none has to be handed on), in wire order per
// address pair whatever each direction's encapsulation, delivered or
// counted, and no capture thread runs. Block ring and a slot per frame.
TEST(RunToCompletion, EveryFrameOnItsWorkerFromItsOwnSocket)
{
    NEEDS_ROOT();
    for (const char *immediate : {"0", "1"}) {
        SCOPED_TRACE(std::string("immediate ") + immediate);
        in_child_netns([immediate] {
            const std::string stem = dev_stem("rtc"), a = stem + "a", b = stem + "b";
            ASSERT_EQ(sh("ip link add " + a + " numrxqueues 4 type veth peer name " + b + " numrxqueues 4"), 0);
            quiet_device(a);
            quiet_device(b);
            ASSERT_EQ(sh("ip link set " + a + " up && ip link set " + b + " up"), 0);
            int into = packet_socket(a, 16 << 20);
            ASSERT_GE(into, 0);
            device_watch at_b(b);
            ASSERT_GE(at_b.fd, 0);
            setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
            setenv("PACKET_IO_IMMEDIATE", immediate, 1);
            g_host.up = b;
            g_host.workers = 4;
            ASSERT_NO_FATAL_FAILURE(start_live());
            EXPECT_EQ(pio_capture_threads[IO_DIR_UP], 0);

            constexpr uint32_t N = 6000;
            auto wire_frame = [](uint32_t i) {
                const uint8_t lo = (uint8_t)(1 + i % 48), hi = (uint8_t)(100 + i % 48);
                const bool back = (i / 48) % 2 == 1;
                return tagged_frame(i, back ? hi : lo, back ? lo : hi, (uint16_t)(7000 + i / 96 % 4),
                                    (int)((i % 48 + (back ? 1 : 0)) % 4));
            };
            for (uint32_t i = 0; i < N; i++) {
                ASSERT_TRUE(send_frame(into, wire_frame(i)));
                if (i % 64 == 63)
                    usleep(200);
            }
            at_b.collect(N);
            ASSERT_EQ(at_b.lost(), 0u) << "the test's watch of the device lost frames";
            const size_t offered = at_b.in.size();
            wait_seen(offered);
            EXPECT_TRUE(threads_named_now("vorn").empty()) << "a capture thread runs";

            std::map<int, std::pair<int, long>> last;
            std::set<long> got;
            for (auto &s : seen()) {
                const long idx = live_index(untagged(s.data).data(), untagged(s.data).size());
                ASSERT_GE(idx, 0);
                EXPECT_TRUE(got.insert(idx).second) << "delivered twice: " << idx;
                EXPECT_EQ(s.data, wire_frame((uint32_t)idx)) << "bytes of " << idx;
                EXPECT_EQ((unsigned)s.worker, __pcap_dispatch_thread(s.data.data(), (uint32_t)s.data.size()))
                    << "frame " << idx << " on another worker than its own";
                const int pair = (int)(idx % 48);
                auto it = last.find(pair);
                if (it != last.end()) {
                    EXPECT_GT(idx, it->second.second) << "pair " << pair << " out of wire order";
                }
                last[pair] = {s.worker, idx};
            }
            long app = 0;
            uint64_t strays = 0;
            for (int t = 0; t < 4; t++) {
                app += dl_io_get_app_drop_num(t);
                strays += pio_rtc_readers[IO_DIR_UP][t].strays.load();
            }
            EXPECT_EQ(got.size() + (size_t)app, offered) << "frames neither delivered nor counted";
            EXPECT_EQ(strays, 0u) << "the kernel's choice disagreed with the dispatcher's";
        });
    }
}

// Two processes of 4 workers each share one fanout group of the device
// (PACKET_IO_FANOUT_GROUP), joined in turn: every frame reaches exactly one
// of them, each address pair stays in one process, and the counts add up.
// With one seed the kernel's choice is each process's dispatcher's; with
// two, the strays of a process go through its workers' queues.
TEST(RunToCompletion, TwoProcessesShareOneGroup)
{
    NEEDS_ROOT();
    for (bool same_seed : {true, false}) {
        SCOPED_TRACE(same_seed ? "one seed" : "two seeds");
        in_child_netns([same_seed] {
            const std::string stem = dev_stem("rtp"), a = stem + "a", b = stem + "b";
            ASSERT_TRUE(make_veth(a, b));
            int into = packet_socket(a, 16 << 20);
            ASSERT_GE(into, 0);
            device_watch at_b(b);
            ASSERT_GE(at_b.fd, 0);
            char dir[] = "/tmp/pio_rtpXXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            int done[2];
            ASSERT_EQ(pipe(done), 0);
            pid_t kids[2];
            for (int p = 0; p < 2; p++) {
                int ready[2];
                ASSERT_EQ(pipe(ready), 0);
                fflush(nullptr);
                kids[p] = fork();
                if (kids[p] == 0) {
                    close(ready[0]);
                    close(done[1]);
                    srand(same_seed ? 1u : (unsigned)(7 + p));
                    setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
                    setenv("PACKET_IO_FANOUT_GROUP", "4242", 1);
                    g_host.up = b;
                    g_host.workers = 4;
                    start_live();
                    if (::testing::Test::HasFailure())
                        _exit(3);
                    (void)!write(ready[1], "r", 1);
                    char c;
                    (void)!read(done[0], &c, 1); // until the parent is done sending
                    usleep(500 * 1000);
                    uint64_t strays = 0;
                    long drops = 0;
                    for (int t = 0; t < 4; t++) {
                        strays += pio_rtc_readers[IO_DIR_UP][t].strays.load();
                        drops += dl_io_get_app_drop_num(t);
                    }
                    FILE *f = fopen((std::string(dir) + "/p" + std::to_string(p)).c_str(), "w");
                    fprintf(f, "%llu %ld %u\n", (unsigned long long)strays, drops, dispatch_thread_rnd_num);
                    for (auto &s : seen())
                        fprintf(f, "%ld %d\n", live_index(s.data.data(), s.data.size()), s.worker);
                    fclose(f);
                    _exit(0);
                }
                close(ready[1]);
                char c = 0;
                ASSERT_EQ(read(ready[0], &c, 1), 1) << "process " << p << " did not start";
                close(ready[0]);
            }
            close(done[0]);

            constexpr uint32_t N = 4000;
            for (uint32_t i = 0; i < N; i++) {
                const uint8_t lo = (uint8_t)(1 + i % 40), hi = (uint8_t)(100 + i % 40);
                const bool back = (i / 40) % 2 == 1;
                ASSERT_TRUE(send_frame(into, live_frame(i, 64, back ? hi : lo, back ? lo : hi)));
                if (i % 64 == 63)
                    usleep(200);
            }
            at_b.collect(N);
            ASSERT_EQ(at_b.lost(), 0u);
            close(done[1]);
            for (pid_t k : kids) {
                int st = 0;
                waitpid(k, &st, 0);
                ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            }
            std::map<long, int> where;           // frame -> process
            std::map<int, std::set<int>> pairs; // pair -> processes
            long drops = 0;
            uint64_t strays = 0;
            for (int p = 0; p < 2; p++) {
                FILE *f = fopen((std::string(dir) + "/p" + std::to_string(p)).c_str(), "r");
                ASSERT_NE(f, nullptr);
                unsigned long long s;
                long d;
                unsigned seed;
                ASSERT_EQ(fscanf(f, "%llu %ld %u", &s, &d, &seed), 3);
                strays += s;
                drops += d;
                long idx;
                int worker;
                while (fscanf(f, "%ld %d", &idx, &worker) == 2) {
                    EXPECT_EQ(where.count(idx), 0u) << "frame " << idx << " in both processes";
                    where[idx] = p;
                    pairs[(int)(idx % 40)].insert(p);
                }
                fclose(f);
            }
            sh(std::string("rm -rf ") + dir);
            EXPECT_EQ(where.size() + (size_t)drops, at_b.in.size()) << "frames neither delivered nor counted";
            for (auto &pr : pairs)
                EXPECT_EQ(pr.second.size(), 1u) << "pair " << pr.first << " split over the processes";
            std::set<int> used;
            for (auto &w : where)
                used.insert(w.second);
            EXPECT_EQ(used.size(), 2u) << "one process got every frame";
            if (same_seed) {
                EXPECT_EQ(strays, 0u);
            } else {
                EXPECT_GT(strays, 0u) << "two seeds, yet no frame needed handing on";
            }
        });
    }
}

// ---- a shared group through joins and leaves ----------------------------------------

namespace {

// Frame i of the shared-group runs: GROUP_PAIRS address pairs, both
// directions of each in turn.
constexpr uint32_t GROUP_PAIRS = 97;
bytes group_frame(uint32_t i)
{
    const uint8_t lo = (uint8_t)(1 + i % GROUP_PAIRS), hi = (uint8_t)(100 + i % GROUP_PAIRS);
    const bool back = (i / GROUP_PAIRS) % 2 == 1;
    return live_frame(i, 64, back ? hi : lo, back ? lo : hi);
}

// One process of a shared group, forked from the test's namespace: it joins
// when told to (start()), captures, and when told it is done writes what it
// got to a file: its strays and dropped frames, then a line per frame (its
// index, the worker that called back, the worker its dispatcher picks).
struct sharing_process {
    pid_t pid = -1;
    int go = -1, done = -1, ready = -1;
    std::string file;

    sharing_process(const std::string &dir, int p, const std::string &dev, int workers, const char *immediate,
                    int callback_us = 0, int slow_worker = -1)
    {
        int g[2], d[2], r[2];
        if (pipe(g) != 0 || pipe(d) != 0 || pipe(r) != 0)
            return;
        file = dir + "/p" + std::to_string(p);
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(g[1]), close(d[1]), close(r[0]);
            char c;
            if (read(g[0], &c, 1) != 1)
                _exit(5);
            srand(1);
            setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
            setenv("PACKET_IO_FANOUT_GROUP", "4242", 1);
            setenv("PACKET_IO_IMMEDIATE", immediate, 1);
            g_host.up = dev;
            g_host.workers = workers;
            g_host.sleep_us = callback_us;
            g_host.slow_worker = slow_worker;
            start_live();
            if (!pio_initialised.load()) // dl_io_init failed (a failed row before leaves its mark in gtest)
                _exit(3);
            (void)!write(r[1], "r", 1);
            (void)!read(d[0], &c, 1); // a byte: the other processes hold this pipe too
            if (c == 'c') {
                // Leaves the group as an exit that lets go of its sockets
                // early does: in their order, once its workers are parked
                // (a read of a closed socket would end the process under
                // them).
                g_park = true;
                for (int tries = 0; tries < 2000 && g_parked.load() < workers; tries++)
                    usleep(1000);
                for (int t = 0; t < workers; t++)
                    close(pcap_fileno(pio_rtc_readers[IO_DIR_UP][t].handle));
                _exit(0);
            }
            // Until the callbacks stop: a slow worker may still read its ring.
            for (size_t n = (size_t)-1; n != seen_count();) {
                n = seen_count();
                usleep(500 * 1000);
            }
            uint64_t strays = 0;
            long drops = 0;
            for (int t = 0; t < workers; t++) {
                strays += pio_rtc_readers[IO_DIR_UP][t].strays.load();
                drops += dl_io_get_app_drop_num(t);
            }
            // libpcap's figure: the rings' drops, sampled by the workers.
            (void)dl_io_get_lib_drop_num();
            usleep(200 * 1000);
            drops += dl_io_get_lib_drop_num();
            FILE *f = fopen(file.c_str(), "w");
            fprintf(f, "%llu %ld\n", (unsigned long long)strays, drops);
            for (auto &s : seen())
                fprintf(f, "%ld %d %u\n", live_index(s.data.data(), s.data.size()), s.worker,
                        __pcap_dispatch_thread(s.data.data(), (uint32_t)s.data.size()));
            fclose(f);
            _exit(0);
        }
        close(g[0]), close(d[0]), close(r[1]);
        go = g[1], done = d[1], ready = r[0];
    }
    void start() { (void)!write(go, "g", 1); }
    bool wait_ready()
    {
        char c = 0;
        return read(ready, &c, 1) == 1;
    }
    void kill_now()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Asks it to close its sockets in their order and end (its workers park
    // on the frames that keep coming).
    void ask_to_close_sockets() { (void)!write(done, "c", 1); }
    bool ended()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            pid = -1;
        return pid < 0;
    }
    // Tells it to report and waits for its end; false if it failed.
    bool finish()
    {
        (void)!write(done, "d", 1);
        int st = 0;
        const bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        pid = -1;
        return ok;
    }
    // A run that stopped early leaves no process behind.
    ~sharing_process()
    {
        if (pid > 0)
            kill_now();
    }
};

struct sharing_report {
    uint64_t strays = 0;
    long drops = 0;
    std::vector<std::array<long, 3>> frames; // index, worker, dispatcher's worker
};

sharing_report read_report(const std::string &file)
{
    sharing_report m;
    FILE *f = fopen(file.c_str(), "r");
    if (f == nullptr)
        return m;
    unsigned long long s = 0;
    if (fscanf(f, "%llu %ld", &s, &m.drops) == 2) {
        m.strays = s;
        long idx, w, d;
        while (fscanf(f, "%ld %ld %ld", &idx, &w, &d) == 3)
            m.frames.push_back({idx, w, d});
    }
    fclose(f);
    return m;
}

// Within one process: each frame on its dispatcher's worker, each pair in
// wire order. The frames out of their pair's order.
size_t check_member(const sharing_report &m, const char *who)
{
    size_t out_of_order = 0;
    std::map<int, long> last;
    for (auto &f : m.frames) {
        EXPECT_EQ(f[1], f[2]) << who << ": frame " << f[0] << " on another worker than its dispatcher's";
        auto it = last.find((int)(f[0] % GROUP_PAIRS));
        if (it != last.end() && f[0] < it->second)
            out_of_order++;
        last[(int)(f[0] % GROUP_PAIRS)] = std::max(f[0], it == last.end() ? -1L : it->second);
    }
    EXPECT_EQ(out_of_order, 0u) << who << ": frames delivered before older frames of their pair";
    return out_of_order;
}

// The test's side of a shared-group run: a veth pair (frames go into a and
// are captured on b), the test's own watch of b and a folder for the
// processes' reports.
struct group_link {
    std::string a, b;
    int into = -1;
    std::unique_ptr<device_watch> at_b;
    char dir[32] = "/tmp/pio_grpXXXXXX";

    bool make(const char *tag)
    {
        const std::string stem = dev_stem(tag);
        a = stem + "a", b = stem + "b";
        if (!make_veth(a, b) || (into = packet_socket(a, 16 << 20)) < 0)
            return false;
        at_b = std::make_unique<device_watch>(b);
        return at_b->fd >= 0 && mkdtemp(dir) != nullptr;
    }
    ~group_link()
    {
        if (dir[strlen(dir) - 1] != 'X')
            sh(std::string("rm -rf ") + dir);
    }
    // Sends frames 0, 1, ... at some 40k a second, calling more(i) before
    // frame i, until it says no; then waits until the watch has them.
    template <class F> bool send(F more)
    {
        uint32_t i = 0;
        for (; more(i); i++) {
            if (!send_frame(into, group_frame(i)))
                return false;
            if (i % 16 == 15)
                usleep(300);
        }
        at_b->collect(i);
        return at_b->lost() == 0;
    }
};

} // namespace

// A process joins a shared group while frames arrive: from its join on,
// every frame that the kernel maps to it waits in its rings, so every
// frame offered is delivered by one of the two processes or counted; each
// pair stays in wire order in each. With different worker counts (4 and
// 3) the frames that the kernel places on another socket than the
// dispatcher's choice are strays, handed to their worker's queue in order.
TEST(RunToCompletion, AProcessJoinsASharedGroupUnderTraffic)
{
    NEEDS_ROOT();
    struct row {
        int a, b;
        const char *immediate;
    };
    for (row r : {row{4, 4, "0"}, row{4, 3, "1"}}) {
        SCOPED_TRACE(std::to_string(r.a) + " and " + std::to_string(r.b) + " workers, immediate " + r.immediate);
        in_child_netns(
            [r] {
                group_link link;
                ASSERT_TRUE(link.make("rtj"));
                const char *dir = link.dir;
                const std::string b = link.b;
                sharing_process first(dir, 0, b, r.a, r.immediate), second(dir, 1, b, r.b, r.immediate);
                ASSERT_GT(first.pid, 0);
                ASSERT_GT(second.pid, 0);
                first.start();
                ASSERT_TRUE(first.wait_ready());
                constexpr uint32_t N = 24000, JOIN = 6000;
                // The second process joins while the frames go on.
                ASSERT_TRUE(link.send([&](uint32_t i) {
                    if (i == JOIN)
                        second.start();
                    return i < N;
                }));
                ASSERT_TRUE(second.wait_ready());
                ASSERT_TRUE(first.finish());
                ASSERT_TRUE(second.finish());
                const sharing_report m0 = read_report(first.file), m1 = read_report(second.file);
                const device_watch &at_b = *link.at_b;
                std::set<long> got;
                for (const sharing_report *m : {&m0, &m1})
                    for (auto &f : m->frames)
                        EXPECT_TRUE(got.insert(f[0]).second) << "frame " << f[0] << " delivered twice";
                EXPECT_EQ(got.size() + (size_t)(m0.drops + m1.drops), at_b.in.size())
                    << "frames neither delivered nor counted (" << got.size() << " delivered, "
                    << m0.drops + m1.drops << " counted)";
                EXPECT_GT(m1.frames.size(), 0u) << "the process that joined got nothing";
                check_member(m0, "the first process");
                check_member(m1, "the process that joined");
                if (r.a != r.b) {
                    EXPECT_GT(m0.strays + m1.strays, 0u) << "different worker counts, yet no stray";
                }
            },
            90);
    }
}

// A process of a shared group leaves while frames arrive: the kernel moves
// the group's last members into the places it leaves, so the survivor's
// sockets get other workers' frames (and pairs), as strays. They wait for
// the older frames of their pair in their worker's own ring: each pair
// stays in wire order, and every frame sent after the leave is delivered
// by the survivor or counted. What the leaver's rings held went with it.
// SIGKILL lets the sockets go last first, which leaves a block of places
// of equal size as it was: a survivor of 3 workers behind a leaver of 4
// has its places mixed; one that closes its sockets in their order mixes
// them at any worker counts. The survivor's callback takes 600 us on its
// worker 0, so that this worker's ring holds frames when the places change
// while the worker that now reads its pairs hands them on at once.
TEST(RunToCompletion, AProcessLeavesASharedGroupUnderTraffic)
{
    NEEDS_ROOT();
    struct row {
        bool killed;
        int survivor_workers;
        const char *immediate;
    };
    for (row r : {row{true, 3, "0"}, row{true, 3, "1"}, row{false, 4, "0"}, row{false, 4, "1"}}) {
        SCOPED_TRACE(std::string(r.killed ? "SIGKILL" : "sockets closed in order") + ", survivor of " +
                     std::to_string(r.survivor_workers) + ", immediate " + r.immediate);
        in_child_netns(
            [r] {
                group_link link;
                ASSERT_TRUE(link.make("rtk"));
                const char *dir = link.dir;
                const std::string b = link.b;
                sharing_process leaver(dir, 0, b, 4, r.immediate),
                    survivor(dir, 1, b, r.survivor_workers, r.immediate, 600, 0);
                ASSERT_GT(leaver.pid, 0);
                ASSERT_GT(survivor.pid, 0);
                leaver.start();
                ASSERT_TRUE(leaver.wait_ready());
                survivor.start();
                ASSERT_TRUE(survivor.wait_ready());
                // The frames go on until 16000 have been sent after the
                // leaver is gone (its end takes some 400 ms to let go of
                // its rings), and at most 200000 in all.
                constexpr uint32_t ASK = 6000, AFTER = 16000, CAP = 200000;
                uint32_t LEAVE = CAP; // the first frame sent once the leaver is gone
                ASSERT_TRUE(link.send([&](uint32_t i) {
                    if (i == ASK) {
                        if (r.killed)
                            leaver.kill_now();
                        else
                            leaver.ask_to_close_sockets();
                    }
                    if (i >= ASK && LEAVE == CAP && leaver.ended())
                        LEAVE = i;
                    return i < CAP && (LEAVE == CAP || i < LEAVE + AFTER);
                }));
                ASSERT_LT(LEAVE, CAP) << "the leaver did not go";
                ASSERT_TRUE(survivor.finish());
                const sharing_report m = read_report(survivor.file);
                size_t after = 0;
                for (auto &f : link.at_b->in)
                    after += live_index(f.data(), f.size()) >= (long)LEAVE;
                size_t got_after = 0;
                for (auto &f : m.frames)
                    got_after += f[0] >= (long)LEAVE;
                // The drops are the survivor's from the start; its share
                // of the frames before the leave is not known.
                EXPECT_LE(got_after, after);
                EXPECT_GE(got_after + (size_t)m.drops, after)
                    << "frames sent after the leave neither delivered nor counted";
                EXPECT_GT(m.strays, 0u) << "no pair moved to another socket";
                check_member(m, "the survivor");
            },
            90);
    }
}

// The two-device bridge shares a group per device, ID and ID + 1 (a kernel
// group belongs to one device); an ID with no room for its second is
// refused when the environment is read, and an id that another program
// holds (a group of another type) is named as such.
TEST(RunToCompletion, SharedGroupsOfTheBridgeAndIdsHeldElsewhere)
{
    NEEDS_ROOT();
    struct row {
        const char *name;
        const char *id;
        bool bridge;
        bool taken_by_hash_group;
        const char *message; // nullptr: dl_io_init succeeds
    };
    for (row r : {row{"bridge", "77", true, false, nullptr},
                  row{"bridge at the last id", "65535", true, false, "ID + 1 for its down device"},
                  row{"id of a hash group", "4242", false, true, "held by another program"}}) {
        SCOPED_TRACE(r.name);
        auto res = in_child_netns([r] {
            const std::string stem = dev_stem("rtb"), a = stem + "a", b = stem + "b", c = stem + "c",
                              d = stem + "d";
            ASSERT_TRUE(make_veth(a, b));
            ASSERT_TRUE(make_veth(c, d));
            int other = -1;
            if (r.taken_by_hash_group) {
                other = packet_socket(b);
                ASSERT_GE(other, 0);
                int join = atoi(r.id) | (PACKET_FANOUT_HASH << 16);
                ASSERT_EQ(setsockopt(other, SOL_PACKET, PACKET_FANOUT, &join, sizeof join), 0);
            }
            setenv("PACKET_IO_RUN_TO_COMPLETION", "1", 1);
            setenv("PACKET_IO_FANOUT_GROUP", r.id, 1);
            ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE), 0);
            ASSERT_EQ(dl_io_set_topology_mode(r.bridge ? TOPOLOGY_SERIAL_TWO_DEV : TOPOLOGY_PARALLEL_DEFAULT), 0);
            ASSERT_EQ(dl_io_set_work_thread_num(2), 0);
            ASSERT_EQ(r.bridge ? dl_io_set_capdev_serial(b.c_str(), d.c_str()) : dl_io_set_capdev_parallel(b.c_str()),
                      0);
            dl_io_register_cb(record_frame);
            const int rc = dl_io_init(0, nullptr);
            fflush(stdout);
            if (r.message != nullptr) {
                EXPECT_EQ(rc, -1);
                return;
            }
            ASSERT_EQ(rc, 0);
            std::thread(dl_io_run).detach();
            int into_up = packet_socket(a), into_down = packet_socket(c);
            for (uint32_t i = 0; i < 20; i++)
                ASSERT_TRUE(send_frame(i % 2 ? into_down : into_up, group_frame(i)));
            wait_seen(20);
            std::set<int> dirs;
            for (auto &s : seen())
                dirs.insert(s.dir);
            EXPECT_EQ(seen().size(), 20u);
            EXPECT_EQ(dirs.size(), 2u) << "one of the bridge's devices delivered nothing";
        });
        if (r.message != nullptr) {
            EXPECT_NE(res.out.find(r.message), std::string::npos) << res.out;
        } else {
            EXPECT_NE(res.out.find("joined fanout group 77 "), std::string::npos) << res.out;
            EXPECT_NE(res.out.find("joined fanout group 78 "), std::string::npos) << res.out;
        }
    }
}
