// SPDX-License-Identifier: BSD-3-Clause
// The hand-off between capture thread and workers: the frame store under a
// producer and a consumer, live batches that do not fit, staged frames ahead
// of idle elements, and workers that sleep once their queue stays empty.
#include <pcap/pcap.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <thread>

#include "intake_feed.h"
#include "packet_io_services.h"
#include "workers_fixture.h"

using namespace pio_test;

namespace {

// Heap blocks handed out through the seam, so that a test sees which frames
// did not come from the store.
std::atomic<long> g_heap_allocs{0}, g_heap_frees{0};
void *counting_alloc(size_t n)
{
    g_heap_allocs.fetch_add(1);
    return malloc(n);
}
void counting_free(void *p)
{
    g_heap_frees.fetch_add(1);
    free(p);
}

// An Ethernet + IPv4 frame of len bytes between 10.0.0.a and 10.0.1.b whose
// bytes tell seq apart.
std::vector<unsigned char> ipv4_frame(uint32_t seq, uint8_t a, uint8_t b, size_t len)
{
    std::vector<unsigned char> f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = (unsigned char)(seq * 13 + i);
    f[12] = 0x08, f[13] = 0x00;
    f[14] = 0x45;
    const uint8_t src[4] = {10, 0, 0, a}, dst[4] = {10, 0, 1, b};
    memcpy(&f[26], src, 4);
    memcpy(&f[30], dst, 4);
    memcpy(&f[len - 4], &seq, 4);
    return f;
}

// Whether worker 0 sleeps on its condition, asked under its lock; waits up to
// 2 s for it.
bool worker0_asleep()
{
    pcap_work_thread_t *w = &work_thread_pool[0];
    pthread_mutex_lock(&w->mutex);
    bool s = w->sleeping;
    pthread_mutex_unlock(&w->mutex);
    return s;
}
bool wait_worker0_asleep()
{
    for (int i = 0; i < 2000 && !worker0_asleep(); i++)
        usleep(1000);
    return worker0_asleep();
}

} // namespace

// One producer stores frames of mixed sizes, up to the snapshot length, in a
// small store while a consumer checks and releases them in order: the ring
// wraps many times, a full ring falls back to the heap, and no frame's bytes
// are overwritten while it is still held.
TEST(FrameStore, ProducerAndConsumerNeverShareBytes)
{
    // In a child: the store's rings live for the process, and the tests after
    // this one count on rings of their own.
    auto r = run_in_child([] {
        pio_frame_store_bytes = 64 << 10;
        pio_frame_alloc = counting_alloc;
        pio_frame_free = counting_free;
        struct held {
            unsigned char *p;
            size_t len;
            uint32_t seq;
        };
        std::mutex m;
        std::condition_variable cv;
        std::deque<held> q;
        bool done = false;
        constexpr uint32_t FRAMES = 60000;

        std::thread consumer([&] {
            for (;;) {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return !q.empty() || done; });
                if (q.empty())
                    return;
                held h = q.front();
                q.pop_front();
                g.unlock();
                cv.notify_all();
                // Hold some frames a while, so that the ring fills up.
                if (h.seq % 4096 < 64)
                    usleep(20);
                for (size_t i = 0; i < h.len; i++)
                    if (h.p[i] != (unsigned char)(h.seq + i)) {
                        ADD_FAILURE() << "frame " << h.seq << " changed at byte " << i;
                        break;
                    }
                pio_frame_release(IO_DIR_UP, 0, h.p, h.len);
            }
        });
        const size_t sizes[] = {15, 64, 1514, 60, 9000, 594, (size_t)PIO_SNAPLEN, 128};
        for (uint32_t seq = 0; seq < FRAMES; seq++) {
            size_t len = sizes[seq % 8];
            auto *p = static_cast<unsigned char *>(pio_frame_get(IO_DIR_UP, 0, len));
            ASSERT_NE(p, nullptr);
            for (size_t i = 0; i < len; i++)
                p[i] = (unsigned char)(seq + i);
            {
                // At most 16 frames in flight, as a queue depth would bound them.
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return q.size() < 16; });
                q.push_back({p, len, seq});
            }
            cv.notify_all();
        }
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        consumer.join();
        EXPECT_EQ(g_heap_allocs.load(), g_heap_frees.load()) << "a heap frame leaked or was freed twice";
        EXPECT_GT(g_heap_allocs.load(), 0) << "the ring never filled";
        EXPECT_LT(g_heap_allocs.load(), (long)FRAMES / 4) << "the ring was hardly used";
    });
    expect_clean_child(r);
}

// A live batch that does not fit in its worker's queue: what fits goes in in
// order, each frame that does not is counted once and given back, with and
// without the store.
TEST(LiveBatch, WhatDoesNotFitIsCountedAndGivenBack)
{
    struct row {
        const char *what;
        long store;
    };
    const row rows[] = {{"frame store", 64 << 10}, {"heap blocks", 0}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        auto r = run_in_child([&c] {
            pio_frame_store_bytes = c.store;
            pio_frame_alloc = counting_alloc;
            pio_frame_free = counting_free;
            ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE), 0);
            ASSERT_EQ(dl_io_set_work_thread_num(1), 0);
            // Depth 39: batches of 10, and a hold limit of 41, of which the
            // worker is taken to be holding 38 already.
            g_pcap_buf_queue_num = 39;
            ASSERT_TRUE(pio_worker_queue_init(0));
            ASSERT_EQ(pio_batch_elems(), 10);
            pcap_work_thread_t &w = work_thread_pool[0];
            w.handed.store(38);

            unsigned char dir = IO_DIR_UP;
            std::vector<std::vector<unsigned char>> sent;
            for (uint32_t seq = 0; seq < 9; seq++) {
                sent.push_back(ipv4_frame(seq, 1, 2, 100 + seq));
                pcap_pkthdr hdr{};
                hdr.ts = {1000, 0};
                hdr.caplen = hdr.len = (bpf_u_int32)sent.back().size();
                intake_frame(dir, &hdr, sent.back().data());
            }
            EXPECT_EQ(KOVA_lqueue_get_count(w.pkt_queue), 0) << "handed over before the flush";
            intake_flush(dir);
            EXPECT_EQ(KOVA_lqueue_get_count(w.pkt_queue), 3);
            EXPECT_EQ(dl_io_get_app_drop_num(0), 6);
            if (c.store == 0) {
                EXPECT_EQ(g_heap_frees.load(), 6) << "dropped frames given back";
            }

            std::vector<void *> kept;
            for (uint32_t seq = 0; seq < 3; seq++) {
                pkt_queue_t e;
                long len = sizeof e;
                ASSERT_EQ(KOVA_lqueue_get_head(w.pkt_queue, &e, &len), 0);
                ASSERT_EQ(e.raw_pkt.__lib_raw_pkt_len, (int)sent[seq].size());
                EXPECT_EQ(memcmp(e.raw_pkt.__lib_raw_pkt_data, sent[seq].data(), sent[seq].size()), 0) << seq;
                kept.push_back(const_cast<void *>(e.raw_pkt.__lib_raw_pkt_data));
            }
            // The store's room of the dropped frames is free again at once:
            // the next frame takes the place of the first one dropped.
            if (c.store != 0) {
                void *next = pio_frame_get(dir, 0, 64);
                EXPECT_GT((uintptr_t)next, (uintptr_t)kept[2]);
                EXPECT_LT((uintptr_t)next, (uintptr_t)kept[2] + 256);
                EXPECT_EQ(g_heap_allocs.load(), 0);
            }
            for (size_t i = 0; i < kept.size(); i++)
                pio_frame_release(dir, 0, kept[i], sent[i].size());
            _exit(::testing::Test::HasFailure() ? 3 : 0);
        });
        expect_clean_child(r);
    }
}

// The capture loop hands over what a capture call staged before the idle
// element that follows the call: on every worker, every frame comes before
// the first idle call.
TEST(CaptureLoop, StagedFramesGoAheadOfTheIdleElement)
{
    PIO_NEED_PACKET_SOCKET();
    char path[] = "/tmp/pio_handoff_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    constexpr uint32_t FRAMES = 700; // several full batches and partial ones
    {
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t *d = pcap_dump_open(dead, path);
        ASSERT_NE(d, nullptr);
        for (uint32_t seq = 0; seq < FRAMES; seq++) {
            auto f = ipv4_frame(seq, (uint8_t)(seq % 11), (uint8_t)(seq % 7), 80);
            pcap_pkthdr h{};
            h.ts = {1000, (suseconds_t)seq};
            h.caplen = h.len = (bpf_u_int32)f.size();
            pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
        }
        pcap_dump_close(d);
        pcap_close(dead);
    }
    auto r = run_in_child([&] {
        dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE);
        start_pool(3, TOPOLOGY_PARALLEL_DEFAULT);
        char err[PCAP_ERRBUF_SIZE];
        // A file read as if live: one capture call delivers every frame,
        // every later one nothing, and each of those is followed by idle
        // elements.
        pcap_up_handle = pcap_open_offline(path, err);
        ASSERT_NE(pcap_up_handle, nullptr) << err;
        g_PollingFunNum = 1;
        std::thread(pio_live_capture_thread, intake_record(IO_DIR_UP)).detach();
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(wait_event("idle:" + std::to_string(i)));
        ASSERT_TRUE(wait_rec([](pool_recorder &p) { return p.delivered.size() == FRAMES; }));
        std::map<int, bool> idled;
        std::map<int, int> frames;
        for (const std::string &e : events_of({"cb:", "idle:"})) {
            int w = atoi(e.c_str() + e.find(':') + 1);
            if (e.rfind("idle:", 0) == 0) {
                idled[w] = true;
            } else {
                EXPECT_FALSE(idled[w]) << "a frame after an idle element on worker " << w;
                frames[w]++;
            }
        }
        EXPECT_EQ(frames.size(), 3u) << "the flows reach every worker";
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 3 : 0);
    });
    unlink(path);
    expect_clean_child(r);
}

// A worker watches its empty queue only for a bounded time, then sleeps on
// its condition, and a frame handed to the sleeping worker wakes it.
TEST(Pool, WorkerSleepsWhenItsQueueStaysEmptyAndWakesForTheNextFrame)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        pio_spin_ns = 2000000; // 2 ms, so that the watching is seen
        start_pool(1, TOPOLOGY_PARALLEL_DEFAULT);
        EXPECT_TRUE(wait_worker0_asleep()) << "a new worker sleeps at once";
        for (uint32_t seq = 1; seq <= 2; seq++) {
            ASSERT_EQ(append(0, data_elem(make_frame(seq, 64), 64, seq, IO_DIR_UP)), 0);
            ASSERT_TRUE(wait_rec([seq](pool_recorder &p) { return p.delivered.size() == seq; }))
                << "frame " << seq << " never delivered";
            EXPECT_TRUE(wait_worker0_asleep()) << "the worker still watches its queue after frame " << seq;
        }
        EXPECT_EQ(freed_count(), 2u);
    });
    expect_clean_child(r);
}

// In a replay a full batch does not wake a sleeping worker until enough
// waits for it; whatever it holds when the capture call ends (the end of the
// file) reaches it then, whether or not frames are still staged at that
// moment.
TEST(ReplayBatch, FramesHandedToASleepingWorkerArriveWhenTheCaptureCallEnds)
{
    PIO_NEED_PACKET_SOCKET();
    // 256: one full batch, nothing left staged; 300: one batch and 44 staged.
    for (uint32_t frames : {256u, 300u}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        auto r = run_in_child([frames] {
            ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE), 0);
            start_pool(1, TOPOLOGY_PARALLEL_DEFAULT);
            ASSERT_TRUE(wait_worker0_asleep());

            unsigned char dir = IO_DIR_UP;
            std::vector<std::vector<unsigned char>> sent;
            for (uint32_t seq = 0; seq < frames; seq++) {
                sent.push_back(ipv4_frame(seq, 1, 2, 100));
                pcap_pkthdr hdr{};
                hdr.caplen = hdr.len = (bpf_u_int32)sent.back().size();
                intake_frame(dir, &hdr, sent.back().data());
            }
            intake_flush(dir);
            // Frames in the store are not freed, so nothing signals the
            // recorder: look every millisecond.
            size_t got = 0;
            for (int i = 0; i < 5000 && got != frames; i++) {
                usleep(1000);
                std::lock_guard<std::mutex> g(rec().m);
                got = rec().delivered.size();
            }
            EXPECT_EQ(got, frames) << "frames left with a sleeping worker";
        });
        expect_clean_child(r);
    }
}
