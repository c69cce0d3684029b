// SPDX-License-Identifier: BSD-3-Clause
// A replay beside a slow worker: while the capture thread waits for room for
// worker 0, whose callback sleeps 200 us a frame, the frames it has read for
// worker 1 reach worker 1 within the staging bound (pio_replay_hold_us), not
// once worker 0 has made room. Real threads: this test is the capture thread,
// feeding the replay intake frame by frame and noting when it read each one;
// worker 1's callback measures how long each of its frames waited since.
#include <pcap/pcap.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "intake_feed.h"
#include "packet_io_services.h"
#include "workers_fixture.h"

using namespace pio_test;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PIO_BOUND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PIO_BOUND_SANITIZED 1
#endif
#endif

namespace {

// The fault this catches holds worker 1's frames for as long as worker 0
// takes to make room (a 99th percentile of 68 ms). The factors leave room
// for a machine busy with other tests (2.8 ms seen beside the sweep) and
// for the sanitizers, which slow the capture thread several times over
// (1.9-2.9 ms under the thread sanitizer), and stay far below the fault.
#ifdef PIO_BOUND_SANITIZED
constexpr uint64_t P99_FACTOR = 32;
#else
constexpr uint64_t P99_FACTOR = 16;
#endif

constexpr size_t FRAME_LEN = 64;
constexpr size_t SEQ_OFF = 42;
constexpr int SLOW_US = 200;
// Worker 0 gets every fourth frame; worker 1 the rest.
constexpr uint32_t FRAMES = 16000;
bool for_worker0(uint32_t seq) { return seq % 4 == 0; }

std::vector<unsigned char> frame_for(uint8_t a, uint32_t seq)
{
    std::vector<unsigned char> f(FRAME_LEN, 0);
    f[12] = 0x08, f[13] = 0x00;
    f[14] = 0x45, f[23] = 17;
    const uint8_t src[4] = {10, 0, 0, a}, dst[4] = {10, 0, 1, 1};
    memcpy(&f[26], src, 4);
    memcpy(&f[30], dst, 4);
    memcpy(&f[SEQ_OFF], &seq, 4);
    return f;
}

// An address byte whose pair the dispatcher gives worker want; 0: none.
uint8_t addr_for_worker(unsigned want)
{
    for (int a = 1; a < 255; a++) {
        const std::vector<unsigned char> f = frame_for((uint8_t)a, 0);
        if (__pcap_dispatch_thread(f.data(), (uint32_t)f.size()) == want)
            return (uint8_t)a;
    }
    return 0;
}

// When the capture thread read each frame (monotonic ns), written before the
// frame goes into the intake; the hand-off's lock orders it before the
// callback's read.
uint64_t g_read_ns[FRAMES];
std::vector<uint64_t> g_waits_ns; // worker 1's, in its callback only
std::atomic<uint32_t> g_delivered[2];

int slow_beside_quick_cb(const raw_pkt_t *pkt, unsigned char, int t)
{
    uint32_t seq;
    memcpy(&seq, static_cast<const unsigned char *>(pkt->raw_pkt_data) + SEQ_OFF, 4);
    if (t == 0)
        usleep(SLOW_US);
    else
        g_waits_ns.push_back(pio_monotonic_ns() - g_read_ns[seq]);
    g_delivered[t].fetch_add(1, std::memory_order_release);
    return 0;
}

} // namespace

// Before, the capture thread handed nothing to worker 1 while it waited for
// worker 0: a third of worker 1's frames waited over 1 ms, the worst 139 ms.
// The machine is shared: the bound is checked on the 99th percentile with a
// factor of four for wake-ups and scheduling (quiet: 0.6-0.8 ms, the bound
// and a wake-up; sixteen in sanitizer builds), and the worst frame against half of what worker 0 takes
// to make room for one batch (256 frames, over 50 ms), which is how long the
// capture thread used to wait before it read on.
TEST(ReplayBound, FramesForAQuickWorkerDoNotWaitBehindASlowOne)
{
    PIO_NEED_PACKET_SOCKET();
    auto r = run_in_child([] {
        ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE), 0);
        ASSERT_EQ(dl_io_set_cap_buf_queue(1023), 0);
        start_pool(2, TOPOLOGY_PARALLEL_DEFAULT);
        pio_frame_free = ::free;
        dl_io_register_cb(slow_beside_quick_cb);
        const uint8_t slow = addr_for_worker(0), quick = addr_for_worker(1);
        ASSERT_TRUE(slow != 0 && quick != 0) << "no address pair for each of two workers";
        g_waits_ns.reserve(FRAMES);

        unsigned char dir = IO_DIR_UP;
        uint32_t due[2] = {0, 0};
        for (uint32_t seq = 0; seq < FRAMES; seq++) {
            const bool w0 = for_worker0(seq);
            due[w0 ? 0 : 1]++;
            std::vector<unsigned char> f = frame_for(w0 ? slow : quick, seq);
            pcap_pkthdr hdr{};
            hdr.ts = {1000, (suseconds_t)seq};
            hdr.caplen = hdr.len = (bpf_u_int32)f.size();
            g_read_ns[seq] = pio_monotonic_ns();
            intake_frame(dir, &hdr, f.data());
        }
        intake_flush(dir);
        const uint64_t until = pio_monotonic_ns() + 30000000000ull;
        while ((g_delivered[0].load(std::memory_order_acquire) < due[0] ||
                g_delivered[1].load(std::memory_order_acquire) < due[1]) &&
               pio_monotonic_ns() < until)
            usleep(1000);
        ASSERT_EQ(g_delivered[0].load(), due[0]);
        ASSERT_EQ(g_delivered[1].load(), due[1]);

        std::vector<uint64_t> w = g_waits_ns;
        std::sort(w.begin(), w.end());
        const uint64_t bound_ns = (uint64_t)pio_replay_hold_us * 1000u;
        const uint64_t p50 = w[w.size() / 2], p99 = w[w.size() * 99 / 100], worst = w.back();
        const long over = std::count_if(w.begin(), w.end(), [&](uint64_t x) { return x > 2 * bound_ns; });
        // Half a batch of worker 0's callbacks.
        const uint64_t half_batch_ns = (uint64_t)pio_batch_elems() * SLOW_US * 500u;
        printf("worker 1: %zu frames, wait median %.0f us, 99th percentile %.0f us, worst %.0f us, "
               "%ld over %d us\n",
               w.size(), p50 / 1e3, p99 / 1e3, worst / 1e3, over, 2 * pio_replay_hold_us);
        EXPECT_LE(p99, P99_FACTOR * bound_ns);
        EXPECT_LT(worst, half_batch_ns);
        ASSERT_EQ(pio_batch_elems(), 256);
    }, 60);
    expect_clean_child(r);
    if (r.exited(0))
        printf("%s", r.out.c_str());
}
