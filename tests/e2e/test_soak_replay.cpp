// SPDX-License-Identifier: BSD-3-Clause
// Soak: a generated capture of a million frames replayed ten times, each in
// a fresh child process, through 8 workers whose callbacks take a random
// time (now and then long enough to fill a queue). Every frame must arrive
// exactly once (each carries its index), and the peak resident memory of the
// run must stay within what the hand-off can hold: per worker its queue
// (depth + 1), a staged batch and a taken batch of elements with their frames,
// and its frame store:
//   (depth + 1 + 2 x batch) x (72-byte element + largest frame) x workers
//   + frame store x workers,
// plus a fixed allowance for what the replay itself touches (thread stacks,
// libpcap's read buffer, stdio). The figures are printed.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "netns.h"
#include "pcap_module.h"
#include "replay_child.h"

namespace {

constexpr long FRAMES = 1000000;
constexpr int RUNS = 10;
constexpr int WORKERS = 8;
constexpr int QUEUE = 16384;
constexpr long ALLOWANCE = 4L << 20;

std::atomic<uint64_t> *g_seen; // one bit per frame index
std::atomic<long> g_delivered{0}, g_twice{0}, g_unparsed{0};
long g_rss_before_kb = 0;

long status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long v = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, key, strlen(key)) == 0)
            v = atol(line + strlen(key));
    if (f)
        fclose(f);
    return v;
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The generator's index: the first 4 bytes of the transport payload (of the
// ARP body's padding for ARP), behind any VLAN tags.
long frame_index(const uint8_t *f, int len)
{
    int off = 12;
    auto type = [&] { return f[off] << 8 | f[off + 1]; };
    while (off + 2 <= len && (type() == 0x8100 || type() == 0x88a8))
        off += 4;
    if (off + 2 > len)
        return -1;
    const int l3 = off + 2, t = type();
    int at;
    if (t == 0x0806)
        at = l3 + 28;
    else if (t == 0x0800 && l3 + 20 <= len)
        at = l3 + 20 + (f[l3 + 9] == 6 ? 20 : 8);
    else if (t == 0x86dd && l3 + 40 <= len)
        at = l3 + 40 + (f[l3 + 6] == 6 ? 20 : 8);
    else
        return -1;
    return at + 4 <= len ? (long)be32(f + at) : -1;
}

int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    long idx = frame_index(static_cast<const uint8_t *>(pkt->raw_pkt_data), pkt->raw_pkt_len);
    if (idx < 0 || idx >= FRAMES) {
        g_unparsed.fetch_add(1, std::memory_order_relaxed);
    } else {
        uint64_t bit = 1ull << (idx % 64);
        if (g_seen[idx / 64].fetch_or(bit, std::memory_order_relaxed) & bit)
            g_twice.fetch_add(1, std::memory_order_relaxed);
    }
    g_delivered.fetch_add(1, std::memory_order_relaxed);
    // A random time per frame: mostly up to 3 us of work, one frame in 5000
    // half a millisecond, which fills that worker's queue now and then.
    static thread_local uint32_t x = 2463534242u + (uint32_t)thread_num * 7919u;
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (x % 5000 == 0) {
        usleep(500);
    } else {
        timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        const long ns = (long)(x % 3000);
        do
            clock_gettime(CLOCK_MONOTONIC, &t);
        while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < ns);
    }
    return 0;
}

void on_end()
{
    long missing = 0;
    for (long i = 0; i < FRAMES; i++)
        if (!(g_seen[i / 64].load() >> (i % 64) & 1))
            missing++;
    printf("RESULT delivered=%ld twice=%ld missing=%ld unparsed=%ld rss_before_kb=%ld hwm_kb=%ld\n",
           g_delivered.load(), g_twice.load(), missing, g_unparsed.load(), g_rss_before_kb, status_kb("VmHWM:"));
    fflush(stdout);
    _exit(0);
}

void replay()
{
    // Everything of the run's own that lasts is made before the baseline.
    g_seen = new std::atomic<uint64_t>[FRAMES / 64 + 1]();
    dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
    dl_io_set_work_thread_num(WORKERS);
    dl_io_set_cap_buf_queue(QUEUE);
    dl_io_register_cb(on_packet);
    dl_io_register_exit_cb(on_end);
    if (dl_io_init(0, nullptr) != 0)
        _exit(10);
    g_rss_before_kb = status_kb("VmRSS:");
    dl_io_run();
    _exit(11);
}

long field(const std::string &out, const char *key)
{
    auto p = out.find(std::string(" ") + key + "=");
    return p == std::string::npos ? -1 : atol(out.c_str() + p + strlen(key) + 2);
}

TEST(SoakReplay, TenMillionFramesNothingLostNothingTwiceMemoryBounded)
{
    if (!pio_test::is_root())
        GTEST_SKIP() << "needs root (the workers open packet sockets)";
    pio_test::temp_dir dir;
    const std::string cap = dir.file("dumpfile");
    const std::string gen = std::string(PIO_GENCAP) + " " + cap + " " + std::to_string(FRAMES) +
                            " --pairs 5000 --size 64 --mix mixed --seed 21 >/dev/null";
    ASSERT_EQ(system(gen.c_str()), 0);

    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(cap.c_str(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    pcap_pkthdr *h;
    const u_char *d;
    long frames = 0, largest = 0;
    while (pcap_next_ex(p, &h, &d) == 1)
        frames++, largest = std::max(largest, (long)h->caplen);
    pcap_close(p);
    ASSERT_EQ(frames, FRAMES);

    const long in_flight = QUEUE + 1L + 2L * pio_batch_size;
    const long bound = in_flight * (PKT_QUEUE_ELEM_LEN + largest) * WORKERS + pio_frame_store_bytes * WORKERS;
    printf("soak: %d runs of %ld frames, %d workers, queue depth %d, largest frame %ld bytes\n", RUNS, FRAMES,
           WORKERS, QUEUE, largest);
    printf("soak: bound (%d + 1 + 2 x %d) x (72 + %ld) x %d + %ld x %d = %.1f MiB, plus %.0f MiB allowance\n", QUEUE,
           pio_batch_size, largest, WORKERS, pio_frame_store_bytes, WORKERS, bound / 1048576.0,
           ALLOWANCE / 1048576.0);
    for (int run = 0; run < RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        auto r = pio_test::run_child(dir.path, replay, 120);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ASSERT_FALSE(r.timed_out) << r.out.substr(0, 2000);
        ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
        ASSERT_TRUE(r.has("RESULT ")) << r.out.substr(0, 2000);
        const long hwm = field(r.out, "hwm_kb") * 1024, before = field(r.out, "rss_before_kb") * 1024;
        printf("soak: run %d: %.2f s, delivered %ld, twice %ld, missing %ld, VmHWM %.1f MiB, "
               "growth over start-up %.1f MiB (bound %.1f MiB)\n",
               run, (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9,
               field(r.out, "delivered"), field(r.out, "twice"), field(r.out, "missing"), hwm / 1048576.0,
               (hwm - before) / 1048576.0, bound / 1048576.0);
        fflush(stdout);
        EXPECT_EQ(field(r.out, "delivered"), FRAMES);
        EXPECT_EQ(field(r.out, "twice"), 0);
        EXPECT_EQ(field(r.out, "missing"), 0);
        EXPECT_EQ(field(r.out, "unparsed"), 0);
        EXPECT_LE(hwm - before, bound + ALLOWANCE);
    }
}

} // namespace
