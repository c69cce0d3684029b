// SPDX-License-Identifier: BSD-3-Clause
// bench_live: capture-to-callback latency and CPU of live capture on one
// device, or in-line between two, through the real back end (loaded as pktio
// loads it) or through bare libpcap in immediate mode, for the same traffic.
// The latency of a frame is the time its callback starts minus the kernel's
// receive stamp. Prints one line of figures; judges nothing. Needs root.
//
//   bench_live backend DEV WORKERS SECONDS   the back end, live, topology 8209
//   bench_live bare DEV BUFFER_MB SECONDS    pcap_create + immediate mode + pcap_loop
//   bench_live backend-bridge UP DOWN WORKERS SECONDS
//       the back end in-line (topology 4114): the callback returns 1 and the
//       back end forwards each frame out of the other device
//   bench_live bare-bridge UP DOWN BUFFER_MB SECONDS
//       what a host would write without it: one immediate-mode handle per
//       device (the back end's in-line snapshot, inbound only), one thread
//       per handle in pcap_loop, each frame sent out of the other device with
//       pcap_inject
//   bench_live bare-threads-bridge UP DOWN THREADS SECONDS
//       the same handles, each frame copied and handed to one of THREADS
//       threads (bound to CPUs 1..THREADS) by its address pair, which sends
//       it on: what a host would write to spread the link over threads
//
// Output: frames, drops (back end and libpcap; bare-bridge: app_drops counts
// the pcap_inject calls that failed), p50 and p99 in microseconds, and the
// process's CPU time over the run as a share of one CPU (cpu_pct). The run
// includes the quiet time before and after the traffic; busy_cpu_pct is the
// share over the traffic alone: from the last 10 ms sample without a frame
// to the first one after the last frame. p999_us and max_us show the tail
// (max_us 99999: a frame waited 100 ms or more).
//
// For the loss-free rate (bench/live_rate.sh), readers that run until
// SIGTERM and keep a status file up to date (every 50 ms and at once on
// SIGUSR1, replaced whole):
//
//   bench_live rate DEV block|immediate|fanout|backend K STATUS
//
// block: one libpcap handle with the kernel's block ring (no immediate mode),
// one thread in pcap_loop counting frames; immediate: the same in immediate
// mode; fanout: K block-ring handles of DEV joined in one PACKET_FANOUT group
// (by the flow hash, the same for both directions of a pair), a thread each;
// backend: the back end with K workers, its callback counting (the back end
// reads its own settings from the environment at dl_io_init). libpcap
// handles: snapshot 16384, promiscuous, 1 ms timeout, PIO_RATE_BUFFER_MB
// (default 128) of ring. The status line:
//   seq=<n> frames=<n> lib_drops=<n> app_drops=<n> per=<frames of each handle, or ->
// The reading threads are named rate_rd<i>; the bench's own rate_run.
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "backend.h"
#include "packet_io_services.h"
#include "pio_limits.h"

static backend g_be;

namespace {

// Microsecond buckets up to 100 ms; anything later lands in the last one.
constexpr int BUCKETS = 100000;
std::atomic<uint64_t> g_hist[BUCKETS];
std::atomic<uint64_t> g_frames{0};

void record(const struct timeval &ts)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long us = (long)(now.tv_sec - ts.tv_sec) * 1000000L + (now.tv_nsec / 1000 - ts.tv_usec);
    if (us < 0)
        us = 0;
    if (us >= BUCKETS)
        us = BUCKETS - 1;
    g_hist[us].fetch_add(1, std::memory_order_relaxed);
    g_frames.fetch_add(1, std::memory_order_relaxed);
}

long quantile_us(double q)
{
    uint64_t total = 0;
    for (auto &b : g_hist)
        total += b.load(std::memory_order_relaxed);
    if (total == 0)
        return -1;
    uint64_t want = (uint64_t)((double)total * q), seen = 0;
    for (int i = 0; i < BUCKETS; i++) {
        seen += g_hist[i].load(std::memory_order_relaxed);
        if (seen > want)
            return i;
    }
    return BUCKETS - 1;
}

// The latest bucket that holds a frame (BUCKETS - 1: 100 ms or later).
long max_us()
{
    for (int i = BUCKETS - 1; i >= 0; i--)
        if (g_hist[i].load(std::memory_order_relaxed) != 0)
            return i;
    return -1;
}

double cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec * 1e-6;
}

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The run's clock: samples the process's CPU time and the frame count every
// 10 ms for SECONDS, calling tick (if any) every 50 ms. Gives the whole run's
// figures and those of the traffic's window.
struct run_clock {
    double c0 = 0, t0 = 0, c1 = 0, t1 = 0;      // the whole run
    double bc0 = 0, bt0 = 0, bc1 = 0, bt1 = 0;  // the traffic's window
    bool busy = false;

    void run(double seconds, void (*tick)())
    {
        c0 = cpu_s(), t0 = now_s();
        double start_c = c0, start_t = t0, next_tick = t0;
        uint64_t last = 0;
        bool started = false;
        for (;;) {
            double t = now_s();
            if (tick != nullptr && t >= next_tick) {
                tick();
                next_tick += 0.05;
            }
            double c = cpu_s();
            uint64_t n = g_frames.load(std::memory_order_relaxed);
            if (n == 0) {
                start_c = c, start_t = t; // the last sample before any frame
            } else if (!started) {
                started = busy = true;
                bc0 = start_c, bt0 = start_t;
            }
            if (n != last) {
                last = n;
                bc1 = -1; // the window ends at the first sample after the newest frame
            } else if (started && bc1 < 0) {
                bc1 = c, bt1 = t;
            }
            if (t - t0 >= seconds) {
                c1 = c, t1 = t;
                break;
            }
            usleep(10000);
        }
        if (busy && bc1 < 0)
            bc1 = c1, bt1 = t1;
    }
    double busy_pct() const
    {
        return busy && bt1 > bt0 ? 100.0 * (bc1 - bc0) / (bt1 - bt0) : 100.0 * (c1 - c0) / (t1 - t0);
    }
};

int on_frame(const raw_pkt_t *pkt, unsigned char, int)
{
    record(pkt->raw_pkt_ts);
    return 0;
}

// In-line: every frame is accepted, and the back end forwards it.
int on_inline_frame(const raw_pkt_t *pkt, unsigned char, int)
{
    record(pkt->raw_pkt_ts);
    return 1;
}

void report(const char *what, long app_drops, long lib_drops, const run_clock &rc)
{
    printf("%s frames=%lu app_drops=%ld lib_drops=%ld p50_us=%ld p99_us=%ld cpu_pct=%.2f busy_cpu_pct=%.2f "
           "p999_us=%ld max_us=%ld\n",
           what, (unsigned long)g_frames.load(), app_drops, lib_drops, quantile_us(0.50), quantile_us(0.99),
           100.0 * (rc.c1 - rc.c0) / (rc.t1 - rc.t0), rc.busy_pct(), quantile_us(0.999), max_us());
    fflush(stdout);
}

void *run_backend(void *)
{
    g_be.dl_io_run();
    return nullptr;
}

// libpcap's drop figure is sampled on request by the next frame: ask often,
// so that the last figure is at most this old.
void ask_lib_drops() { g_be.dl_io_get_lib_drop_num(); }

bool load_backend()
{
    std::string err;
    // PIO_BENCH_BACKEND: another build of the back end, for side-by-side runs.
    const char *other = getenv("PIO_BENCH_BACKEND");
    if (!backend_load(g_be, other != nullptr ? other : "", err)) {
        fprintf(stderr, "bench_live: %s\n", err.c_str());
        return false;
    }
    if (const char *p = getenv("PIO_BENCH_POLLING"))
        g_PollingFunNum = atoi(p); // the host's polling switch
    return true;
}

// Runs the initialised back end for SECONDS and reports; never returns (the
// back end's threads keep running).
[[noreturn]] void run_and_report(const char *what, int workers, double seconds)
{
    pthread_t t;
    pthread_create(&t, nullptr, run_backend, nullptr);
    run_clock rc;
    rc.run(seconds, ask_lib_drops);
    long app = 0;
    for (int i = 0; i < workers; i++)
        app += g_be.dl_io_get_app_drop_num(i);
    report(what, app, g_be.dl_io_get_lib_drop_num(), rc);
    _exit(0);
}

// The back end loaded and initialised for live capture on dev, as pktio
// capture sets it up.
bool init_live_backend(const char *dev, int workers, PACKET_IO_CB_T cb)
{
    if (!load_backend())
        return false;
    g_be.dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE);
    g_be.dl_io_set_capdev_parallel(dev);
    g_be.dl_io_set_work_thread_num(workers);
    g_be.dl_io_register_cb(cb);
    return g_be.dl_io_init(0, nullptr) == 0;
}

int backend_mode(const char *dev, int workers, double seconds)
{
    if (!init_live_backend(dev, workers, on_frame))
        return 1;
    run_and_report("backend", workers, seconds);
}

// In-line between UP and DOWN, as pktio bridge UP DOWN sets it up.
int backend_bridge_mode(const char *up, const char *down, int workers, double seconds)
{
    if (!load_backend())
        return 1;
    if (g_be.dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE) != 0 ||
        g_be.dl_io_set_topology_mode(TOPOLOGY_SERIAL_TWO_DEV) != 0 ||
        g_be.dl_io_set_capdev_serial(up, down) != 0 || g_be.dl_io_set_work_thread_num(workers) != 0) {
        fprintf(stderr, "bench_live: the back end refused an in-line setting\n");
        return 1;
    }
    g_be.dl_io_register_cb(on_inline_frame);
    if (g_be.dl_io_init(0, nullptr) != 0)
        return 1;
    run_and_report("backend_bridge", workers, seconds);
}

// An activated immediate-mode handle that reads what dev receives, or null.
pcap_t *open_immediate(const char *dev, int snaplen, int buffer_mb)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *h = pcap_create(dev, errbuf);
    if (h == nullptr) {
        fprintf(stderr, "bench_live: %s\n", errbuf);
        return nullptr;
    }
    pcap_set_snaplen(h, snaplen);
    pcap_set_promisc(h, 1);
    pcap_set_timeout(h, 1);
    pcap_set_immediate_mode(h, 1);
    pcap_set_buffer_size(h, buffer_mb << 20);
    if (pcap_activate(h) < 0) {
        fprintf(stderr, "bench_live: %s: %s\n", dev, pcap_geterr(h));
        pcap_close(h);
        return nullptr;
    }
    pcap_setdirection(h, PCAP_D_IN);
    return h;
}

pcap_t *g_bare;
run_clock g_bare_clock;
void *stop_bare(void *arg)
{
    g_bare_clock.run(*static_cast<double *>(arg), nullptr);
    pcap_breakloop(g_bare);
    return nullptr;
}

int bare_mode(const char *dev, int buffer_mb, double seconds)
{
    g_bare = open_immediate(dev, 16384, buffer_mb);
    if (g_bare == nullptr)
        return 1;
    pthread_t t;
    pthread_create(&t, nullptr, stop_bare, &seconds);
    pcap_loop(
        g_bare, -1,
        [](u_char *, const struct pcap_pkthdr *h, const u_char *d) {
            // What a host would do with a frame it keeps: copy it.
            void *p = malloc(h->caplen);
            memcpy(p, d, h->caplen);
            record(h->ts);
            free(p);
        },
        nullptr);
    pthread_join(t, nullptr);
    struct pcap_stat st{};
    pcap_stats(g_bare, &st);
    char what[32];
    snprintf(what, sizeof what, "bare_%dMB", buffer_mb);
    report(what, 0, (long)st.ps_drop + (long)st.ps_ifdrop, g_bare_clock);
    return 0;
}

// The back end's in-line snapshot: the device's whole frame (its MTU behind
// an Ethernet header, two VLAN tags and a CRC).
int whole_frame_snaplen(const char *dev)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int r = fd < 0 ? -1 : ioctl(fd, SIOCGIFMTU, &ifr);
    if (fd >= 0)
        close(fd);
    if (r != 0 || ifr.ifr_mtu <= 0)
        return PIO_INLINE_SNAPLEN;
    return ifr.ifr_mtu + PIO_ETH_HDR_LEN + 2 * 4 + 4;
}

// One direction of the bare bridge: reads one handle, sends out of the other.
struct bare_leg {
    pcap_t *in = nullptr, *out = nullptr;
    std::atomic<long> inject_failed{0};
};
bare_leg g_legs[2];

void *run_leg(void *arg)
{
    pcap_loop(
        static_cast<bare_leg *>(arg)->in, -1,
        [](u_char *user, const struct pcap_pkthdr *h, const u_char *d) {
            auto *leg = reinterpret_cast<bare_leg *>(user);
            record(h->ts);
            if (pcap_inject(leg->out, d, h->caplen) < 0)
                leg->inject_failed.fetch_add(1, std::memory_order_relaxed);
        },
        reinterpret_cast<u_char *>(arg));
    return nullptr;
}

// Runs a bare bridge's two legs (up to down, down to up) on threads of
// their own, on cpus where given, for seconds; adds libpcap's drops and the
// failed sends to *lib and *failed.
run_clock run_legs(pcap_t *up, pcap_t *down, void *(*leg)(void *), const cpu_set_t *cpus, double seconds, long *lib,
                   long *failed)
{
    g_legs[0].in = up, g_legs[0].out = down;
    g_legs[1].in = down, g_legs[1].out = up;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (cpus != nullptr)
        pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    pthread_t t[2];
    for (int i = 0; i < 2; i++)
        pthread_create(&t[i], &attr, leg, &g_legs[i]);
    pthread_attr_destroy(&attr);
    run_clock rc;
    rc.run(seconds, nullptr);
    for (int i = 0; i < 2; i++) {
        pcap_breakloop(g_legs[i].in);
        pthread_join(t[i], nullptr);
        struct pcap_stat st{};
        pcap_stats(g_legs[i].in, &st);
        *lib += (long)st.ps_drop + (long)st.ps_ifdrop;
        *failed += g_legs[i].inject_failed.load();
    }
    return rc;
}

// What a host would write to spread an in-line link over N threads without
// the back end: the bare bridge's two capture threads copy each frame into
// a ring of the thread its address pair picks (both directions alike), and
// wake that thread if it sleeps; the N threads, bound to CPUs 1..N as the
// back end's workers are, take their frames and send them out of the other
// device. The capture threads keep off the threads' CPUs, as the back end's
// do.
struct handoff_worker {
    static constexpr int SLOTS = 4096, SLOT_BYTES = 2048;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool sleeping = false;
    uint64_t head = 0, tail = 0; // under lock
    struct slot {
        struct timeval ts;
        int len;
        pcap_t *out;
        unsigned char bytes[SLOT_BYTES];
    };
    std::vector<slot> ring = std::vector<slot>(SLOTS);
    int cpu = 0;
    std::atomic<long> full{0}, inject_failed{0};
};
std::vector<handoff_worker> g_handoff;

void *run_handoff_worker(void *arg)
{
    auto *w = static_cast<handoff_worker *>(arg);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(w->cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    for (;;) {
        pthread_mutex_lock(&w->lock);
        while (w->head == w->tail) {
            w->sleeping = true;
            pthread_cond_wait(&w->wake, &w->lock);
            w->sleeping = false;
        }
        const uint64_t from = w->head, to = w->tail;
        pthread_mutex_unlock(&w->lock);
        for (uint64_t k = from; k < to; k++) {
            handoff_worker::slot &sl = w->ring[k % handoff_worker::SLOTS];
            record(sl.ts);
            if (pcap_inject(sl.out, sl.bytes, (size_t)sl.len) < 0)
                w->inject_failed.fetch_add(1, std::memory_order_relaxed);
        }
        pthread_mutex_lock(&w->lock);
        w->head = to;
        pthread_mutex_unlock(&w->lock);
    }
    return nullptr;
}

void *run_handoff_leg(void *arg)
{
    pcap_loop(
        static_cast<bare_leg *>(arg)->in, -1,
        [](u_char *user, const struct pcap_pkthdr *h, const u_char *d) {
            auto *leg = reinterpret_cast<bare_leg *>(user);
            // IPv4 behind a plain Ethernet header: the two addresses, XORed.
            uint32_t a = 0, b = 0;
            if (h->caplen >= 34) {
                memcpy(&a, d + 26, 4);
                memcpy(&b, d + 30, 4);
            }
            uint32_t x = a ^ b;
            x ^= x >> 16;
            x *= 0x45d9f3bu;
            x ^= x >> 16;
            handoff_worker &w = g_handoff[x % g_handoff.size()];
            pthread_mutex_lock(&w.lock);
            if (w.tail - w.head >= (uint64_t)handoff_worker::SLOTS || h->caplen > (bpf_u_int32)handoff_worker::SLOT_BYTES) {
                pthread_mutex_unlock(&w.lock);
                w.full.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            handoff_worker::slot &sl = w.ring[w.tail % handoff_worker::SLOTS];
            sl.ts = h->ts;
            sl.len = (int)h->caplen;
            sl.out = leg->out;
            memcpy(sl.bytes, d, h->caplen);
            w.tail++;
            const bool wake = w.sleeping;
            pthread_mutex_unlock(&w.lock);
            if (wake)
                pthread_cond_signal(&w.wake);
        },
        reinterpret_cast<u_char *>(arg));
    return nullptr;
}

int bare_threads_bridge_mode(const char *up, const char *down, int threads, double seconds)
{
    pcap_t *hu = open_immediate(up, whole_frame_snaplen(up), 128);
    pcap_t *hd = hu == nullptr ? nullptr : open_immediate(down, whole_frame_snaplen(down), 128);
    if (hd == nullptr || threads < 1)
        return 1;
    g_handoff = std::vector<handoff_worker>((size_t)threads);
    cpu_set_t mine, legs;
    sched_getaffinity(0, sizeof mine, &mine);
    legs = mine;
    for (int i = 0; i < threads; i++) {
        g_handoff[(size_t)i].cpu = (i + 1) % CPU_SETSIZE;
        CPU_CLR(g_handoff[(size_t)i].cpu, &legs);
        pthread_t t;
        pthread_create(&t, nullptr, run_handoff_worker, &g_handoff[(size_t)i]);
        pthread_detach(t);
    }
    if (CPU_COUNT(&legs) < 2)
        legs = mine;
    long lib = 0, failed = 0;
    run_clock rc = run_legs(hu, hd, run_handoff_leg, &legs, seconds, &lib, &failed);
    for (handoff_worker &w : g_handoff)
        failed += w.full.load() + w.inject_failed.load();
    char what[32];
    snprintf(what, sizeof what, "bare_threads_bridge_%d", threads);
    report(what, failed, lib, rc);
    return 0;
}

int bare_bridge_mode(const char *up, const char *down, int buffer_mb, double seconds)
{
    pcap_t *hu = open_immediate(up, whole_frame_snaplen(up), buffer_mb);
    pcap_t *hd = hu == nullptr ? nullptr : open_immediate(down, whole_frame_snaplen(down), buffer_mb);
    if (hd == nullptr)
        return 1;
    long lib = 0, failed = 0;
    run_clock rc = run_legs(hu, hd, run_leg, nullptr, seconds, &lib, &failed);
    char what[32];
    snprintf(what, sizeof what, "bare_bridge_%dMB", buffer_mb);
    report(what, failed, lib, rc);
    return 0;
}

// --- rate readers ---------------------------------------------------------

// A counter per reading thread (or worker) on a line of its own.
struct alignas(64) rate_counter {
    std::atomic<uint64_t> n{0};
};
constexpr int RATE_MAX = PIO_MAX_WORKERS;
rate_counter g_rate[RATE_MAX];

// The status file's period; SIGUSR1 asks for a line at once.
constexpr int RATE_STATUS_MS = 50;

void count_one(rate_counter &c) { c.n.store(c.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// PIO_RATE_CALLBACK_US: the time each callback takes, spent spinning (a
// host's analysis); 0 or unset: none.
const uint64_t g_rate_callback_ns = [] {
    const char *v = getenv("PIO_RATE_CALLBACK_US");
    return v != nullptr ? (uint64_t)(atof(v) * 1000.0) : 0u;
}();

int on_rate_frame(const raw_pkt_t *, unsigned char, int thread_num)
{
    if (g_rate_callback_ns > 0) {
        timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        do
            clock_gettime(CLOCK_MONOTONIC, &t);
        while ((uint64_t)(t.tv_sec - t0.tv_sec) * 1000000000u + (uint64_t)(t.tv_nsec - t0.tv_nsec) < g_rate_callback_ns);
    }
    g_rate[(unsigned)thread_num % RATE_MAX].n.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// An activated handle of dev with the rate readers' settings, or null.
pcap_t *open_rate_handle(const char *dev, bool immediate)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *h = pcap_create(dev, errbuf);
    if (h == nullptr) {
        fprintf(stderr, "bench_live: %s\n", errbuf);
        return nullptr;
    }
    const char *mb = getenv("PIO_RATE_BUFFER_MB");
    pcap_set_snaplen(h, 16384);
    pcap_set_promisc(h, 1);
    pcap_set_timeout(h, 1);
    if (immediate)
        pcap_set_immediate_mode(h, 1);
    pcap_set_buffer_size(h, (mb != nullptr ? atoi(mb) : 128) << 20);
    if (pcap_activate(h) < 0) {
        fprintf(stderr, "bench_live: %s: %s\n", dev, pcap_geterr(h));
        pcap_close(h);
        return nullptr;
    }
    return h;
}

struct rate_reader {
    pcap_t *h = nullptr;
    int index = 0;
};

void *run_rate_reader(void *arg)
{
    auto *r = static_cast<rate_reader *>(arg);
    char name[16];
    snprintf(name, sizeof name, "rate_rd%d", r->index);
    pthread_setname_np(pthread_self(), name);
    pcap_loop(
        r->h, -1, [](u_char *user, const struct pcap_pkthdr *, const u_char *) { count_one(*(rate_counter *)user); },
        reinterpret_cast<u_char *>(&g_rate[r->index]));
    return nullptr;
}

// Replaces the status file whole, so that a reader never sees half a line.
void write_status(const std::string &path, uint64_t seq, uint64_t frames, long lib_drops, long app_drops,
                  const std::string &per)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return;
    fprintf(f, "seq=%lu frames=%lu lib_drops=%ld app_drops=%ld per=%s\n", (unsigned long)seq, (unsigned long)frames,
            lib_drops, app_drops, per.c_str());
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

uint64_t rate_frames(int n, std::string *per)
{
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        uint64_t v = g_rate[i].n.load(std::memory_order_relaxed);
        total += v;
        if (per != nullptr)
            *per += (i ? "," : "") + std::to_string(v);
    }
    return total;
}

// The signals the status loop takes (SIGUSR1: a line now; SIGTERM, SIGINT:
// stop), blocked in every thread before any starts.
sigset_t rate_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits for the next status line to be due; false once asked to stop.
bool rate_next(const sigset_t &set)
{
    struct timespec ts = {0, RATE_STATUS_MS * 1000000L};
    int sig = sigtimedwait(&set, nullptr, &ts);
    return sig != SIGTERM && sig != SIGINT;
}

int rate_backend(const char *dev, int workers, const std::string &status, const sigset_t &set)
{
    if (!init_live_backend(dev, workers, on_rate_frame))
        return 1;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            pthread_setname_np(pthread_self(), "rate_run");
            g_be.dl_io_run();
            return nullptr;
        },
        nullptr);
    uint64_t seq = 0;
    do {
        long app = 0;
        for (int i = 0; i < workers; i++)
            app += g_be.dl_io_get_app_drop_num(i);
        // Asks the capture thread for libpcap's figure, which it serves with
        // its next frame or quiet wake: each line has the one asked before.
        long lib = g_be.dl_io_get_lib_drop_num();
        write_status(status, ++seq, rate_frames(RATE_MAX, nullptr), lib, app, "-");
    } while (rate_next(set));
    _exit(0); // the back end's threads keep running
}

int rate_mode(const char *dev, const std::string &how, int k, const std::string &status)
{
    const sigset_t set = rate_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (how == "backend")
        return rate_backend(dev, k, status, set);
    const bool grouped = how == "fanout";
    if ((how != "block" && how != "immediate" && !grouped) || k < 1 || k > RATE_MAX) {
        fprintf(stderr, "bench_live: rate: unknown reader %s or count %d\n", how.c_str(), k);
        return 2;
    }
    const int n = grouped ? k : 1;
    std::vector<rate_reader> readers((size_t)n);
    // One fanout group per process, spread by the flow hash (the same for
    // both directions of a pair).
    const int fanout = (int)(getpid() & 0xffff) | PACKET_FANOUT_HASH << 16;
    for (int i = 0; i < n; i++) {
        readers[(size_t)i].index = i;
        readers[(size_t)i].h = open_rate_handle(dev, how == "immediate");
        if (readers[(size_t)i].h == nullptr)
            return 1;
        if (grouped &&
            setsockopt(pcap_fileno(readers[(size_t)i].h), SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0) {
            fprintf(stderr, "bench_live: %s: setsockopt PACKET_FANOUT: %s\n", dev, strerror(errno));
            return 1;
        }
    }
    std::vector<pthread_t> threads((size_t)n);
    for (int i = 0; i < n; i++)
        pthread_create(&threads[(size_t)i], nullptr, run_rate_reader, &readers[(size_t)i]);
    uint64_t seq = 0;
    bool more;
    do {
        more = rate_next(set);
        long lib = 0;
        for (auto &r : readers) {
            // pcap_stats reads the socket's counters; the reading thread
            // never touches libpcap's running totals.
            struct pcap_stat st{};
            if (pcap_stats(r.h, &st) == 0)
                lib += (long)st.ps_drop + (long)st.ps_ifdrop;
        }
        std::string per;
        write_status(status, ++seq, rate_frames(n, &per), lib, 0, per);
    } while (more);
    for (int i = 0; i < n; i++) {
        pcap_breakloop(readers[(size_t)i].h);
        pthread_join(threads[(size_t)i], nullptr);
        pcap_close(readers[(size_t)i].h);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: bench_live backend DEV WORKERS SECONDS | bare DEV BUFFER_MB SECONDS\n"
                        "                  | backend-bridge UP DOWN WORKERS SECONDS | bare-bridge UP DOWN BUFFER_MB SECONDS\n"
                        "                  | bare-threads-bridge UP DOWN THREADS SECONDS\n"
                        "                  | rate DEV block|immediate|fanout|backend K STATUS\n";
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rate") {
        if (argc != 6) {
            fputs(usage, stderr);
            return 2;
        }
        return rate_mode(argv[2], argv[3], atoi(argv[4]), argv[5]);
    }
    if (mode == "bare-threads-bridge") {
        if (argc != 6) {
            fputs(usage, stderr);
            return 2;
        }
        return bare_threads_bridge_mode(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
    }
    if (mode == "backend-bridge" || mode == "bare-bridge") {
        if (argc != 6) {
            fputs(usage, stderr);
            return 2;
        }
        if (mode == "backend-bridge")
            return backend_bridge_mode(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
        return bare_bridge_mode(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
    }
    if (argc != 5) {
        fputs(usage, stderr);
        return 2;
    }
    if (mode == "backend")
        return backend_mode(argv[2], atoi(argv[3]), atof(argv[4]));
    if (mode == "bare")
        return bare_mode(argv[2], atoi(argv[3]), atof(argv[4]));
    fprintf(stderr, "bench_live: unknown mode %s\n", argv[1]);
    return 2;
}
