// SPDX-License-Identifier: BSD-3-Clause
// The worker pool with the host's real list queue and the recording doubles:
// delivery, control elements, the final wait, forwarding and its retries,
// creation failures. Every case that creates workers runs in a child of its
// own, since the pool lives as long as the process.
#include "workers_fixture.h"

#include <sys/stat.h>

#include "host_services.h"
#include "packet_io_services.h"
#include "tcp_frames.h"

using namespace pio_test;

namespace {

// Builds the text of a callback event, for example cb_ev(1, 3) gives "cb:1:3".
std::string cb_ev(int worker, uint32_t seq) { return "cb:" + std::to_string(worker) + ":" + std::to_string(seq); }

TEST(Pool, CreatesExactlyTheCountedWorkers)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        start_pool(3, TOPOLOGY_PARALLEL_DEFAULT);
        for (int i = 0; i < 3; i++) {
            pcap_work_thread_t &w = work_thread_pool[i];
            EXPECT_EQ(w.thread_num, i);
            EXPECT_EQ(w.op_status.load(), WORK_STATUS_RUNNING);
            EXPECT_EQ(w.sd_raw_eth, -1) << "a passive pool opens no socket until the host forwards";
            EXPECT_EQ(w.sock_addr_up.sa_family, 0);
            EXPECT_EQ(w.sock_addr_down.sa_family, 0);
            EXPECT_STREQ(w.sock_addr_up.sa_data, "pio_up");
            EXPECT_STREQ(w.sock_addr_down.sa_data, "pio_down");
            EXPECT_NE(w.pkt_queue, nullptr);
            EXPECT_TRUE(wait_event("bind:" + std::to_string(i + 1))) << "worker " << i;
            char name[32] = {};
            pthread_getname_np(w.work_tid, name, sizeof name);
            EXPECT_STREQ(name, "vorn_pkt_proces");
        }
        for (int i = 3; i < PIO_MAX_WORKERS; i++) {
            EXPECT_EQ(work_thread_pool[i].op_status.load(), 0) << i;
            EXPECT_EQ(work_thread_pool[i].pkt_queue, nullptr) << i;
        }
        auto binds = events_of({"bind:"});
        std::sort(binds.begin(), binds.end());
        EXPECT_EQ(binds, (std::vector<std::string>{"bind:1", "bind:2", "bind:3"}));
    });
    expect_clean_child(r);
}

// Capture threads take the caller's CPUs less the workers', and only where
// one remains for each of them.
TEST(Pool, CaptureThreadsKeepOffTheWorkersCpus)
{
    auto set_of = [](std::initializer_list<int> cpus) {
        cpu_set_t s;
        CPU_ZERO(&s);
        for (int c : cpus)
            CPU_SET(c, &s);
        return s;
    };
    // The field want counts just in rows with narrowed set. In the first row {0..5} less {1,2,3}
    // leaves {0,4,5}, three CPUs for two threads. In the fourth a single CPU is left for two, so
    // the answer is false.
    struct row {
        const char *what;
        cpu_set_t caller, workers;
        int threads;
        bool narrowed;
        cpu_set_t want;
    } rows[] = {
        {"room for both", set_of({0, 1, 2, 3, 4, 5}), set_of({1, 2, 3}), 2, true, set_of({0, 4, 5})},
        {"a host that keeps them on CPU 0", set_of({0}), set_of({1, 2, 3, 4}), 1, true, set_of({0})},
        {"workers everywhere", set_of({0, 1, 2, 3}), set_of({0, 1, 2, 3}), 1, false, set_of({})},
        {"one CPU left for two threads", set_of({0, 1, 2}), set_of({1, 2}), 2, false, set_of({})},
        {"no capture thread", set_of({0, 1}), set_of({1}), 0, false, set_of({})},
    };
    for (auto &r : rows) {
        cpu_set_t out;
        EXPECT_EQ(pio_capture_cpus(&r.caller, &r.workers, r.threads, &out), r.narrowed) << r.what;
        // After a false result nothing is asked of out, so a caller should not rely on its
        // contents.
        if (r.narrowed) {
            EXPECT_TRUE(CPU_EQUAL(&out, &r.want)) << r.what;
        }
    }
}

// Frames appended by the producer reach the callback of their worker, in
// order, with the record as queued; time stamp before, exactly one free after.
TEST(Pool, DeliversEveryFrameInOrderAndFreesItOnce)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        rec().verdict = 1; // a parallel topology forwards nothing whatever the verdict
        start_pool(2, TOPOLOGY_PARALLEL_DEFAULT);
        constexpr uint32_t N = 60;
        std::vector<pkt_queue_t> sent;
        for (uint32_t k = 0; k < N; k++) {
            int len = 15 + (int)(k * 23 % 1500);
            pkt_queue_t e = data_elem(make_frame(k, len), len, k, k % 3 == 0 ? IO_DIR_DOWN : IO_DIR_UP);
            sent.push_back(e);
            ASSERT_EQ(append((int)(k % 2), e), 0);
        }
        ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == N; }));
        usleep(20000); // nothing more may arrive
        auto &s = rec();
        std::lock_guard<std::mutex> g(s.m);
        ASSERT_EQ(s.delivered.size(), N);
        EXPECT_EQ(s.freed.size(), N);
        EXPECT_TRUE(recorder().sends.empty());
        uint32_t next[2] = {0, 1};
        for (auto &d : s.delivered) {
            ASSERT_TRUE(d.index == 0 || d.index == 1);
            uint32_t k = d.rec.hd_hash;
            ASSERT_EQ(k, next[d.index]) << "out of order on worker " << d.index;
            next[d.index] += 2;
            const pkt_queue_t &e = sent[k];
            EXPECT_EQ(memcmp(&d.rec, &e.raw_pkt, sizeof(raw_pkt_t)), 0) << k;
            EXPECT_EQ(d.dir, e.route_dir) << k;
            EXPECT_TRUE(d.slots_match) << k;
            std::vector<unsigned char> want(sent[k].raw_pkt.__lib_raw_pkt_len);
            const unsigned char *probe = make_frame(k, (int)want.size());
            memcpy(want.data(), probe, want.size());
            free(const_cast<unsigned char *>(probe));
            EXPECT_EQ(d.bytes, want) << k;
        }
        std::vector<const void *> freed = s.freed, queued;
        for (auto &e : sent)
            queued.push_back(e.raw_pkt.__lib_raw_pkt_data);
        std::sort(freed.begin(), freed.end());
        std::sort(queued.begin(), queued.end());
        EXPECT_EQ(freed, queued);
        // The slots keep naming the last frame of each worker after its free.
        for (int w = 0; w < 2; w++) {
            const pkt_queue_t &last = sent[N - 2 + (uint32_t)w];
            EXPECT_EQ((const void *)pio_current_pkt[w].hdr, last.raw_pkt.__lib_raw_pkt_data);
            EXPECT_EQ(pio_current_pkt[w].route_dir, last.route_dir);
        }
        // Per worker: time stamp, callback, free, frame after frame.
        for (int w = 0; w < 2; w++) {
            std::vector<std::string> want;
            for (uint32_t k = (uint32_t)w; k < N; k += 2)
                want.insert(want.end(), {"ts1:" + std::to_string(w), cb_ev(w, k)});
            const std::string ws = std::to_string(w);
            std::vector<std::string> got;
            for (auto &ev : events_of({"ts", "cb:"}))
                if (ev == "ts1:" + ws || ev.rfind("cb:" + ws + ":", 0) == 0)
                    got.push_back(ev);
            EXPECT_EQ(got, want) << "worker " << w;
        }
    });
    expect_clean_child(r);
}

// An idle element runs the idle hook once and nothing else; the notification
// gives one to every worker.
TEST(Pool, IdleElementOnlyRunsTheIdleHook)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        start_pool(3, TOPOLOGY_SERIAL_TWO_DEV);
        rec().verdict = 1;
        unsigned char *a = make_frame(1, 64);
        ASSERT_EQ(append(0, data_elem(a, 64, 1, IO_DIR_DOWN)), 0);
        ASSERT_EQ(append(0, control_elem(PKT_OP_IDLE)), 0);
        ASSERT_TRUE(wait_event("idle:0"));
        usleep(20000);
        EXPECT_EQ(events_of({"ts", "cb:", "free", "idle", "send"}),
                  (std::vector<std::string>{"ts1:0", "cb:0:1", "send", "free", "idle:0"}));
        EXPECT_EQ((const void *)pio_current_pkt[0].hdr, (const void *)a);
        EXPECT_EQ(pio_current_pkt[0].route_dir, IO_DIR_DOWN);

        host_doubles_reset();
        __pcap_nodify_work_thread(PKT_OP_IDLE);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(wait_event("idle:" + std::to_string(i)));
        usleep(20000);
        auto idles = events_of({"idle", "ts", "cb:", "free", "send"});
        std::sort(idles.begin(), idles.end());
        EXPECT_EQ(idles, (std::vector<std::string>{"idle:0", "idle:1", "idle:2"}));
        EXPECT_EQ(freed_count(), 1u);
    });
    expect_clean_child(r);
}

// Exit elements queue behind the data: every worker delivers what it holds,
// clears its context, reports and stops; the final wait lets the exit
// callback run only once the slowest worker has stopped.
TEST(Pool, ExitAfterQueuedFramesAndWaitForAll)
{
    PIO_NEED_PACKET_SOCKET();
    static std::atomic<int> exit_calls{0};
    static std::atomic<bool> all_exited_at_exit_cb{false};
    auto r = run_in_child([] {
        constexpr int W = 3, N = 40;
        rec().gate_seq = 0; // worker 0 holds its first frame until the gate opens
        rec().gate_open = false;
        start_pool(W, TOPOLOGY_SERIAL_TWO_DEV); // a socket per worker, to let go of
        dl_io_register_exit_cb([] {
            bool all = true;
            for (int i = 0; i < W; i++)
                all = all && work_thread_pool[i].op_status.load() == WORK_STATUS_EXITED;
            all_exited_at_exit_cb = all;
            host_doubles_note("exit_cb");
            exit_calls++;
        });
        for (int w = 0; w < W; w++)
            for (int k = 0; k < N; k++) {
                uint32_t seq = (uint32_t)(w * 1000 + k);
                ASSERT_EQ(append(w, data_elem(make_frame(seq, 80), 80, seq, IO_DIR_UP)), 0);
            }
        ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.in_gate; }));
        __pcap_nodify_work_thread(PKT_OP_EXIT);

        std::thread waiter([] { wait_all_work_thread(); });
        ASSERT_TRUE(wait_event("clean:1") && wait_event("clean:2"));
        usleep(50000);
        EXPECT_EQ(exit_calls.load(), 0) << "exit callback ran while worker 0 was busy";
        EXPECT_EQ(work_thread_pool[0].op_status.load(), WORK_STATUS_RUNNING);
        open_gate();
        waiter.join();

        EXPECT_EQ(exit_calls.load(), 1);
        EXPECT_TRUE(all_exited_at_exit_cb.load());
        // A stopped worker has let go of its socket (freed side by side, not
        // one after the other at the end of the process); its descriptor
        // names no other file.
        for (int w = 0; w < W; w++) {
            struct stat st;
            ASSERT_EQ(fstat(work_thread_pool[w].sd_raw_eth, &st), 0) << w;
            EXPECT_FALSE(S_ISSOCK(st.st_mode)) << w;
        }
        EXPECT_EQ(freed_count(), (size_t)(W * N));
        auto evs = events_of({"cb:", "clean:", "exit_cb"});
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back(), "exit_cb");
        for (int w = 0; w < W; w++) {
            std::vector<std::string> mine, want;
            for (auto &e : evs)
                if (e.rfind("cb:" + std::to_string(w) + ":", 0) == 0 || e == "clean:" + std::to_string(w))
                    mine.push_back(e);
            for (int k = 0; k < N; k++)
                want.push_back(cb_ev(w, (uint32_t)(w * 1000 + k)));
            want.push_back("clean:" + std::to_string(w));
            EXPECT_EQ(mine, want) << "worker " << w;
        }
        for (int i = W; i < PIO_MAX_WORKERS; i++)
            EXPECT_EQ(work_thread_pool[i].op_status.load(), 0) << i;
    });
    expect_clean_child(r);
    for (int w = 0; w < 3; w++)
        EXPECT_NE(r.out.find("[Info]free_thread_context success, tid:" + std::to_string(w) + "\n"),
                  std::string::npos)
            << r.out;
    size_t done = r.out.find("[Info]clear all context success.\n");
    ASSERT_NE(done, std::string::npos) << r.out;
    EXPECT_GT(done, r.out.rfind("free_thread_context success")) << r.out;
}

// The queue holds depth + 1 elements; a notification meeting a full queue
// waits for room and lands behind the data.
TEST(Pool, NotificationWaitsForRoomInAFullQueue)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        // The depth has to be set before the pool starts, since the workers' queues are created
        // there. A depth of 2 gives room for three elements.
        g_pcap_buf_queue_num = 2;
        rec().gate_seq = 0;
        rec().gate_open = false;
        start_pool(1, TOPOLOGY_PARALLEL_DEFAULT);
        ASSERT_EQ(append(0, data_elem(make_frame(0, 60), 60, 0, IO_DIR_UP)), 0);
        // Frame 0 has left the queue once the worker is in the gate, so the three appends that
        // follow meet an empty queue and fill it exactly.
        ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.in_gate; }));
        for (uint32_t k = 1; k <= 3; k++)
            ASSERT_EQ(append(0, data_elem(make_frame(k, 60), 60, k, IO_DIR_UP)), 0) << k;
        unsigned char *extra = make_frame(4, 60);
        EXPECT_NE(append(0, data_elem(extra, 60, 4, IO_DIR_UP)), 0) << "queue holds more than depth + 1";
        // A refused append leaves the buffer with the caller. The test releases it directly, so it
        // is missing from the freed count below, which is 4.
        free(extra);

        std::atomic<bool> notified{false};
        // The notification blocks while the queue is full, so it needs a thread of its own; called
        // here, it would keep the gate from ever opening.
        std::thread notifier([&] {
            __pcap_nodify_work_thread(PKT_OP_IDLE);
            notified = true;
        });
        usleep(50000);
        EXPECT_FALSE(notified.load()) << "notification returned without room in the queue";
        open_gate();
        notifier.join();
        ASSERT_TRUE(wait_event("idle:0"));
        EXPECT_EQ(events_of({"cb:", "idle"}),
                  (std::vector<std::string>{"cb:0:0", "cb:0:1", "cb:0:2", "cb:0:3", "idle:0"}));
        EXPECT_EQ(freed_count(), 4u);
    });
    expect_clean_child(r);
}

// Whether every one of the first n workers sleeps on its queue.
bool workers_asleep(int n)
{
    // Each flag is read under its worker's lock, one worker after the other. The answer holds for
    // all of them together as long as nobody hands out work in the meantime.
    for (int i = 0; i < n; i++) {
        pcap_work_thread_t &w = work_thread_pool[i];
        pthread_mutex_lock(&w.mutex);
        const bool s = w.sleeping;
        pthread_mutex_unlock(&w.mutex);
        if (!s)
            return false;
    }
    return true;
}

bool wait_workers_asleep(int n)
{
    // Gives up after 5000 rounds of at least a millisecond each, about five seconds. The look
    // after the loop decides, so a worker that falls asleep during the last pause still counts.
    for (int i = 0; i < 5000 && !workers_asleep(n); i++)
        usleep(1000);
    return workers_asleep(n);
}

size_t delivered_count()
{
    // Takes the recorder's lock, so it must not be called by code that already holds it.
    std::lock_guard<std::mutex> g(rec().m);
    return rec().delivered.size();
}

// A capture thread with several sleeping workers to wake signals one, the
// head, and hands the others on in the wake chain: the head wakes them
// before its callbacks. A head that is busy in a callback when the chain
// starts leaves them to the capture thread, which serves the chain once its
// bound has passed, and not before.
TEST(Pool, WakeChainReachesEveryWorkerHandedOn)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        constexpr int W = 4;
        start_pool(W, TOPOLOGY_PARALLEL_DEFAULT);
        // A wake is due just for a worker that sleeps; without this wait the hand-offs below could
        // find one still on its way to sleep and report false.
        ASSERT_TRUE(wait_workers_asleep(W));
        uint64_t since = 0, wait_ns = 0;

        // Through the head. Each hand-off says its wake is due and makes none.
        uint64_t rest[2] = {};
        // Builds the mask of the workers handed on, one bit each: with four workers bits 1 to 3,
        // which is 14. Bit 0 stays out because the head is signalled directly. Two words of 64
        // bits are enough for 128 workers.
        for (int t = 0; t < W; t++) {
            pkt_queue_t e = data_elem(make_frame((uint32_t)t, 60), 60, (uint32_t)t, IO_DIR_UP);
            bool due = false;
            ASSERT_EQ(pio_hand_off(t, &e, 1, 1, &due), 1);
            EXPECT_TRUE(due) << t;
            if (t > 0)
                rest[0] |= 1u << t;
        }
        // The elements are queued by now, yet the workers must sleep on: with due passed in, the
        // hand-off leaves the wake to its caller.
        usleep(50000);
        EXPECT_EQ(delivered_count(), 0u) << "a hand-off that reports its wake made it";
        pio_wake_chain_start(0, rest);
        ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.delivered.size() == (size_t)W; }));
        EXPECT_FALSE(pio_wake_chain_pending(&since));

        // The head is held in a callback: the others wait for the bound.
        ASSERT_TRUE(wait_workers_asleep(W));
        {
            // The workers are running here, so the gate is changed under the recorder's lock,
            // unlike in the tests that set it before the start.
            std::lock_guard<std::mutex> g(rec().m);
            rec().gate_seq = 10;
            rec().gate_open = false;
        }
        // This append wakes worker 0 by itself. Once it is in the gate it waits on nothing, and a
        // signal to it from the chain start has no effect.
        ASSERT_EQ(append(0, data_elem(make_frame(10, 60), 60, 10, IO_DIR_UP)), 0);
        ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.in_gate; }));
        for (int t = 1; t < W; t++) {
            pkt_queue_t e = data_elem(make_frame(10u + (uint32_t)t, 60), 60, 10u + (uint32_t)t, IO_DIR_UP);
            bool due = false;
            ASSERT_EQ(pio_hand_off(t, &e, 1, 1, &due), 1);
            EXPECT_TRUE(due) << t;
        }
        pio_wake_chain_start(0, rest);
        usleep(50000);
        // The count is the four frames of the first part and frame 10, which is recorded as
        // delivered before the gate holds it.
        EXPECT_EQ(delivered_count(), (size_t)W + 1) << "woken without the head or the bound";
        ASSERT_TRUE(pio_wake_chain_pending(&since));
        // The bound is kept in microseconds, while the chain's times are nanoseconds.
        const uint64_t bound = (uint64_t)pio_wake_chain_bound_us * 1000u;
        // The time is passed in, so the test can stand at half the bound or at the bound itself
        // without depending on the real clock. True means wait on, and wait_ns is what remains:
        // with a bound of 1000 ns it would be 500.
        EXPECT_TRUE(pio_wake_chain_due(since + bound / 2, &wait_ns)) << "served before its bound";
        EXPECT_EQ(wait_ns, bound - bound / 2);
        EXPECT_EQ(delivered_count(), (size_t)W + 1);
        // At the bound the call returns false and serves the chain itself. Worker 0 is still in
        // the gate, so the deliveries that follow cannot come from the head.
        EXPECT_FALSE(pio_wake_chain_due(since + bound, &wait_ns)) << "not served at its bound";
        ASSERT_TRUE(wait_rec([](pool_recorder &s) { return s.delivered.size() == 2 * (size_t)W; }))
            << "the capture thread's serving woke nobody";
        EXPECT_FALSE(pio_wake_chain_pending(&since));
        // Opened last, after the checks that need a busy head.
        open_gate();
    });
    expect_clean_child(r);
}

// ---- forwarding ---------------------------------------------------------------------

enum class via { none, up, down };

// topology x verdict x direction, through the worker: which address, whether
// forwarded, the rewrite once; the copy is freed in every case.
TEST(Forward, WorkerForwardsByTopologyVerdictAndDirection)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        start_pool(1, TOPOLOGY_PARALLEL_DEFAULT, "fw_up", "fw_down");
        const pcap_work_thread_t &w = work_thread_pool[0];
        struct row {
            int topology;
            int verdict;
            unsigned char dir;
            via expect;
        };
        // Only a serial topology forwards, and only on a verdict of 1: in
        // 4114 to the other device, in 4370 back out of the up device.
        struct verdict_row {
            int topology, verdict;
            via from_up, from_down;
        };
        const verdict_row table[] = {
            {TOPOLOGY_PARALLEL, 1, via::none, via::none},
            {TOPOLOGY_PARALLEL, 0, via::none, via::none},
            {TOPOLOGY_PARALLEL, 2, via::none, via::none},
            {TOPOLOGY_PARALLEL, -1, via::none, via::none},
            {TOPOLOGY_PARALLEL_DEFAULT, 1, via::none, via::none},
            {TOPOLOGY_PARALLEL_DEFAULT, 0, via::none, via::none},
            {TOPOLOGY_PARALLEL_DEFAULT, 2, via::none, via::none},
            {TOPOLOGY_PARALLEL_DEFAULT, -1, via::none, via::none},
            {TOPOLOGY_SERIAL_TWO_DEV, 1, via::down, via::up},
            {TOPOLOGY_SERIAL_TWO_DEV, 0, via::none, via::none},
            {TOPOLOGY_SERIAL_TWO_DEV, 2, via::none, via::none},
            {TOPOLOGY_SERIAL_TWO_DEV, -1, via::none, via::none},
            {TOPOLOGY_SERIAL_ONE_DEV, 1, via::up, via::up},
            {TOPOLOGY_SERIAL_ONE_DEV, 0, via::none, via::none},
            {TOPOLOGY_SERIAL_ONE_DEV, 2, via::none, via::none},
            {TOPOLOGY_SERIAL_ONE_DEV, -1, via::none, via::none},
            {TOPOLOGY_SERIAL_TWO_DEV, 99 /* no callback */, via::none, via::none},
        };
        std::vector<row> rows;
        for (const verdict_row &t : table) {
            rows.push_back({t.topology, t.verdict, IO_DIR_UP, t.from_up});
            rows.push_back({t.topology, t.verdict, IO_DIR_DOWN, t.from_down});
        }

        uint32_t seq = 0;
        for (const row &c : rows) {
            SCOPED_TRACE("topology " + std::to_string(c.topology) + " verdict " + std::to_string(c.verdict) +
                         " dir " + std::to_string(c.dir));
            g_pcap_topology_mode = c.topology; // ordered before the worker's read by the append's lock
            dl_io_register_cb(c.verdict == 99 ? nullptr : recording_cb);
            {
                std::lock_guard<std::mutex> g(rec().m);
                rec().verdict = c.verdict;
            }
            recorder().clear();
            host_doubles_reset();
            size_t before = freed_count();
            int len = 100 + (int)seq;
            unsigned char *f = make_frame(seq, len);
            ASSERT_EQ(append(0, data_elem(f, len, seq, c.dir)), 0);
            seq++;
            ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == before + 1; }));
            auto &s = rec();
            std::lock_guard<std::mutex> g(s.m);
            EXPECT_EQ(s.freed.back(), (const void *)f);
            auto adjusts = host_doubles().mac_adjusts;
            if (c.expect == via::none) {
                EXPECT_EQ(recorder().attempts, 0);
                EXPECT_TRUE(adjusts.empty());
                continue;
            }
            ASSERT_EQ(recorder().attempts, 1);
            ASSERT_EQ(recorder().sends.size(), 1u);
            const recorded_send &sc = recorder().sends[0];
            EXPECT_EQ(sc.fd, pio_forward_socket(0, c.expect == via::up ? 0 : 1));
            EXPECT_EQ(sc.data, (const void *)f);
            EXPECT_EQ(sc.bytes.size(), (size_t)len);
            EXPECT_EQ(sc.flags, 0);
            EXPECT_EQ(sc.addr_len, 16u);
            const struct sockaddr &want = c.expect == via::up ? w.sock_addr_up : w.sock_addr_down;
            EXPECT_EQ(memcmp(&sc.addr, &want, sizeof want), 0) << sc.addr.sa_data;
            if (c.topology == TOPOLOGY_SERIAL_ONE_DEV) {
                ASSERT_EQ(adjusts.size(), 1u);
                EXPECT_EQ(adjusts[0].data, f);
                EXPECT_EQ(adjusts[0].topology, TOPOLOGY_SERIAL_ONE_DEV);
                EXPECT_EQ(events_of({"adjust_mac", "send", "free"}),
                          (std::vector<std::string>{"adjust_mac", "send", "free"}));
            } else {
                EXPECT_TRUE(adjusts.empty());
            }
        }
    });
    expect_clean_child(r);
}

// A TCP checksum left to the device by the frame's sender: the worker
// finishes it in the frame it forwards; a frame that the host builds and
// hands to dl_forward_pkt itself leaves as the host made it.
TEST(Forward, WorkerFinishesAChecksumLeftToTheDeviceNotTheHostsFrames)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        start_pool(1, TOPOLOGY_SERIAL_TWO_DEV, "fw_up", "fw_down");
        {
            std::lock_guard<std::mutex> g(rec().m);
            rec().verdict = 1;
        }
        tcp_frame_shape shape;
        shape.payload = 333;
        std::vector<uint8_t> intact = build_tcp_frame(shape);
        uint8_t *ip = intact.data() + 14;
        const int seg_len = shape.tcp_hl + shape.payload;
        ASSERT_EQ(sendpacket_do_checksum(ip, 6, seg_len), 0);
        // What an offloading sender leaves: the folded pseudo-header sum.
        const uint8_t pseudo_tail[4] = {0, 6, (uint8_t)(seg_len >> 8), (uint8_t)seg_len};
        std::vector<uint8_t> unfinished = intact;
        put16(unfinished.data() + 14 + 20 + 16,
              host_csum_fold(host_csum_add(host_csum_add(0, ip + 12, 8), pseudo_tail, 4)));
        ASSERT_NE(unfinished, intact);

        unsigned char *f = static_cast<unsigned char *>(malloc(unfinished.size()));
        memcpy(f, unfinished.data(), unfinished.size());
        ASSERT_EQ(append(0, data_elem(f, (int)unfinished.size(), 1, IO_DIR_UP)), 0);
        ASSERT_TRUE(wait_rec([&](pool_recorder &s) { return s.freed.size() == 1; }));
        {
            std::lock_guard<std::mutex> g(recorder().m);
            ASSERT_EQ(recorder().sends.size(), 1u);
            EXPECT_EQ(recorder().sends[0].bytes, intact);
        }

        recorder().clear();
        std::vector<uint8_t> own = unfinished;
        EXPECT_EQ(dl_forward_pkt(0, own.data(), (int)own.size(), IO_DIR_UP), (int)own.size());
        std::lock_guard<std::mutex> g(recorder().m);
        ASSERT_EQ(recorder().sends.size(), 1u);
        EXPECT_EQ(recorder().sends[0].bytes, unfinished);
    });
    expect_clean_child(r);
}

// dl_forward_pkt called directly: the retry rule, other errors, and the
// indexes and arguments it refuses without sending.
TEST(Forward, RetriesTransientErrorsOnlyAndRefusesBadIndexes)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        // The recording send is installed by hand because the first call comes before start_pool.
        pio_sendto = recording_sendto;
        unsigned char frame[60];
        memset(frame, 0xab, sizeof frame);
        EXPECT_EQ(dl_forward_pkt(0, frame, 60, IO_DIR_UP), -1) << "no worker exists yet";
        EXPECT_EQ(recorder().attempts, 0);

        start_pool(2, TOPOLOGY_SERIAL_ONE_DEV);
        struct row {
            int topology;
            std::vector<int> failures;
            int expect;
            size_t sends;
            size_t adjusts;
        };
        // EAGAIN and EINTR are tried again, the other errors end the call at once. With EAGAIN,
        // ENOBUFS, EAGAIN the second attempt is the last and the third entry is not reached. The
        // address rewrite stays at one even over four attempts, so it must not move into the retry
        // loop.
        const row rows[] = {
            {TOPOLOGY_SERIAL_ONE_DEV, {}, 60, 1, 1},
            {TOPOLOGY_SERIAL_ONE_DEV, {EAGAIN, EAGAIN}, 60, 3, 1},
            {TOPOLOGY_SERIAL_ONE_DEV, {EINTR, EAGAIN, EINTR}, 60, 4, 1},
            {TOPOLOGY_SERIAL_ONE_DEV, {EPERM}, -1, 1, 1},
            {TOPOLOGY_SERIAL_TWO_DEV, {EAGAIN}, 60, 2, 0},
            {TOPOLOGY_SERIAL_TWO_DEV, {EAGAIN, ENOBUFS, EAGAIN}, -1, 2, 0},
            {TOPOLOGY_SERIAL_TWO_DEV, {EMSGSIZE}, -1, 1, 0},
        };
        for (const row &c : rows) {
            SCOPED_TRACE("topology " + std::to_string(c.topology) + ", " + std::to_string(c.failures.size()) +
                         " failures");
            g_pcap_topology_mode = c.topology;
            recorder().clear();
            // Each attempt takes one error from the script, and with the script empty the send
            // succeeds.
            recorder().script.assign(c.failures.begin(), c.failures.end());
            host_doubles_reset();
            EXPECT_EQ(dl_forward_pkt(1, frame, 60, IO_DIR_UP), c.expect);
            EXPECT_EQ((size_t)recorder().attempts, c.sends);
            EXPECT_EQ(recorder().sends.size(), c.expect < 0 ? 0u : 1u);
            EXPECT_EQ(host_doubles().mac_adjusts.size(), c.adjusts);
            // The call named worker 1, so the frame must leave through that worker's socket and
            // not through the first one.
            for (auto &s : recorder().sends)
                EXPECT_EQ(s.fd, work_thread_pool[1].sd_raw_eth);
        }

        recorder().script.clear();
        g_pcap_topology_mode = TOPOLOGY_SERIAL_ONE_DEV; // 13 bytes cannot take the address rewrite
        struct bad {
            int index;
            const unsigned char *data;
            int len;
        };
        // Two workers run, so index 2 is the first without a worker although its record exists,
        // while PIO_MAX_WORKERS lies past the records. A length of 13 is one byte short of an
        // Ethernet header.
        const bad refused[] = {{-1, frame, 60}, {2, frame, 60}, {PIO_MAX_WORKERS, frame, 60}, {INT32_MIN, frame, 60},
                               {0, nullptr, 60}, {0, frame, -1},  {0, frame, 13}};
        for (const bad &b : refused) {
            recorder().clear();
            host_doubles_reset();
            EXPECT_EQ(dl_forward_pkt(b.index, b.data, b.len, IO_DIR_UP), -1) << b.index << " " << b.len;
            EXPECT_EQ(recorder().attempts, 0) << b.index << " " << b.len;
            EXPECT_TRUE(host_doubles().mac_adjusts.empty()) << b.index << " " << b.len;
        }
    });
    expect_clean_child(r);
}

// ---- creation failures ----------------------------------------------------------------

TEST(Create, DeviceNamesUpToThirteenCharactersOnly)
{
    PIO_NEED_PACKET_SOCKET();
    // The name is kept in sa_data, which has 14 bytes: 13 characters and the terminating zero fit,
    // a fourteenth character does not.
    const std::string n13(13, 'a'), n14(14, 'b'), n31(31, 'c');
    struct row {
        std::string up, down;
        int cap_mode;
        bool ok;
    };
    const row rows[] = {
        {n13, std::string(13, 'd'), CAP_MODEL_PCAP_ONLINE, true},
        {"dumpfile", "", CAP_MODEL_PCAP_DUMPFILE, true},
        {n14, "", CAP_MODEL_PCAP_ONLINE, false},
        {"dumpfile", n14, CAP_MODEL_PCAP_DUMPFILE, false}, // replay, down device never used
        {n31, "eth0", CAP_MODEL_PCAP_ONLINE, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE("up '" + c.up + "' down '" + c.down + "'");
        // Every row needs a fresh process, since a refused name ends it and a started pool cannot
        // be taken down.
        auto r = run_in_child([&] {
            g_pcap_cap_mode = c.cap_mode;
            start_pool(2, TOPOLOGY_PARALLEL_DEFAULT, c.up.c_str(), c.down.c_str());
            // The last worker is looked at, so the names must have reached more than the first
            // record.
            EXPECT_STREQ(work_thread_pool[1].sock_addr_up.sa_data, c.up.c_str());
            EXPECT_STREQ(work_thread_pool[1].sock_addr_down.sa_data, c.down.c_str());
        });
        if (c.ok) {
            expect_clean_child(r);
        } else {
            EXPECT_TRUE(r.exited(EXIT_FAILURE)) << r.status << "\n" << r.out;
            // The message must be the whole output, so the name is refused before anything else
            // has been printed.
            EXPECT_EQ(r.out, "cap device name is too long!\n");
        }
    }
}

// The topologies that forward every accepted frame need a socket per
// worker from the start: without one the process ends with the message. A
// passive pool (a replay) opens none and starts without the privilege; a
// forward of the host's then fails with -1, as any failed send.
TEST(Create, SocketOnlyWhereFramesAreForwarded)
{
    const struct {
        int topology;
        bool needs_socket;
    } rows[] = {{TOPOLOGY_SERIAL_TWO_DEV, true}, {TOPOLOGY_SERIAL_ONE_DEV, true}, {TOPOLOGY_PARALLEL_DEFAULT, false},
                {TOPOLOGY_PARALLEL, false}};
    for (const auto &c : rows) {
        SCOPED_TRACE("topology " + std::to_string(c.topology));
        auto r = run_in_child([&] {
            if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
                _exit(4); // cannot drop the capability: nothing to test
            start_pool(1, c.topology);
            if (c.needs_socket)
                ADD_FAILURE() << "creation went on without a socket";
            const unsigned char frame[60] = {};
            EXPECT_EQ(work_thread_pool[0].op_status.load(), WORK_STATUS_RUNNING);
            EXPECT_EQ(work_thread_pool[0].sd_raw_eth, -1);
            EXPECT_EQ(dl_forward_pkt(0, frame, sizeof frame, IO_DIR_UP), -1);
            EXPECT_EQ(work_thread_pool[0].sd_raw_eth, -1);
        });
        if (r.exited(4) || (geteuid() != 0 && can_open_packet_socket()))
            GTEST_SKIP() << "cannot run without CAP_NET_RAW here";
        if (!c.needs_socket) {
            expect_clean_child(r);
            continue;
        }
        EXPECT_TRUE(r.exited(EXIT_FAILURE)) << r.status << "\n" << r.out;
        // "workers.cpp:<line>, socket raw eth error, <reason>\n", one line
        const std::string head = "workers.cpp:", mid = ", socket raw eth error, ";
        ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        size_t digits = r.out.find_first_not_of("0123456789", head.size());
        ASSERT_NE(digits, std::string::npos) << r.out;
        EXPECT_GT(digits, head.size()) << r.out;
        EXPECT_EQ(r.out.compare(digits, mid.size(), mid), 0) << r.out;
        EXPECT_GT(r.out.size(), digits + mid.size() + 1) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
}

// Settings the setters never let through, written directly: the pool stays
// within its records and a missing queue stops the process instead of
// leaving a worker spinning on it.
TEST(Create, OddSettingsDoNotMisbehave)
{
    PIO_NEED_PACKET_SOCKET();
    // The setter refuses a count outside 1..128; one that got past it all the
    // same ends the start-up before any worker exists.
    for (int count : {0, -5, PIO_MAX_WORKERS + 1}) {
        EXPECT_EQ(dl_io_set_work_thread_num(count), -1) << count;
        auto r = run_in_child([&] {
            // Written past the setter, which has just refused the same value in the parent.
            g_pcap_work_thread_num = count;
            pcap_create_work_thread();
            ADD_FAILURE() << "a pool of " << count << " workers was started";
        });
        EXPECT_TRUE(r.exited(EXIT_FAILURE)) << r.status << "\n" << r.out;
        EXPECT_NE(r.out.find("worker count " + std::to_string(count) + " outside 1..128"), std::string::npos) << r.out;
    }
    auto r = run_in_child([] {
        // With this depth no queue can be created, and the start must end there with a message.
        g_pcap_buf_queue_num = -1;
        start_pool(1, TOPOLOGY_PARALLEL_DEFAULT);
        ADD_FAILURE() << "a worker without a queue was started";
    });
    EXPECT_TRUE(r.exited(EXIT_FAILURE)) << r.status << "\n" << r.out;
    EXPECT_NE(r.out.find("create work queue error"), std::string::npos) << r.out;
}

} // namespace
