// SPDX-License-Identifier: BSD-3-Clause
// bench_live: capture-to-callback latency and CPU of live capture on one
// device, through the real back end (loaded as pktio loads it) or through
// bare libpcap in immediate mode, for the same traffic. The latency of a
// frame is the time its callback starts minus the kernel's receive stamp.
// Prints one line of figures; judges nothing. Needs root.
//
//   bench_live backend DEV WORKERS SECONDS   the back end, live, topology 8209
//   bench_live bare DEV BUFFER_MB SECONDS    pcap_create + immediate mode + pcap_loop
//
// Output: frames, drops (back end and libpcap), p50 and p99 in microseconds,
// and the process's CPU time over the run as a share of one CPU.
#include <pcap/pcap.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "backend.h"
#include "packet_io_services.h"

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

void report(const char *what, long app_drops, long lib_drops, double cpu, double wall)
{
    printf("%s frames=%lu app_drops=%ld lib_drops=%ld p50_us=%ld p99_us=%ld cpu_pct=%.2f\n", what,
           (unsigned long)g_frames.load(), app_drops, lib_drops, quantile_us(0.50), quantile_us(0.99),
           100.0 * cpu / wall);
    fflush(stdout);
}

int on_frame(const raw_pkt_t *pkt, unsigned char, int)
{
    record(pkt->raw_pkt_ts);
    return 0;
}

void *run_backend(void *)
{
    g_be.dl_io_run();
    return nullptr;
}

int backend_mode(const char *dev, int workers, double seconds)
{
    std::string err;
    // PIO_BENCH_BACKEND: another build of the back end, for side-by-side runs.
    const char *other = getenv("PIO_BENCH_BACKEND");
    if (!backend_load(g_be, other != nullptr ? other : "", err)) {
        fprintf(stderr, "bench_live: %s\n", err.c_str());
        return 1;
    }
    g_be.dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE);
    g_be.dl_io_set_capdev_parallel(dev);
    g_be.dl_io_set_work_thread_num(workers);
    g_be.dl_io_register_cb(on_frame);
    if (const char *p = getenv("PIO_BENCH_POLLING"))
        g_PollingFunNum = atoi(p); // the host's polling switch
    if (g_be.dl_io_init(0, nullptr) != 0)
        return 1;
    double c0 = cpu_s(), t0 = now_s();
    pthread_t t;
    pthread_create(&t, nullptr, run_backend, nullptr);
    // libpcap's drop figure is sampled on request by the next frame: ask
    // often, so that the last figure is at most this old.
    while (now_s() - t0 < seconds) {
        g_be.dl_io_get_lib_drop_num();
        usleep(50000);
    }
    double c1 = cpu_s(), t1 = now_s();
    long app = 0;
    for (int i = 0; i < workers; i++)
        app += g_be.dl_io_get_app_drop_num(i);
    report("backend", app, g_be.dl_io_get_lib_drop_num(), c1 - c0, t1 - t0);
    _exit(0);
}

pcap_t *g_bare;
void *stop_bare(void *arg)
{
    usleep((useconds_t)(*static_cast<double *>(arg) * 1e6));
    pcap_breakloop(g_bare);
    return nullptr;
}

int bare_mode(const char *dev, int buffer_mb, double seconds)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    g_bare = pcap_create(dev, errbuf);
    if (g_bare == nullptr) {
        fprintf(stderr, "bench_live: %s\n", errbuf);
        return 1;
    }
    pcap_set_snaplen(g_bare, 16384);
    pcap_set_promisc(g_bare, 1);
    pcap_set_timeout(g_bare, 1);
    pcap_set_immediate_mode(g_bare, 1);
    pcap_set_buffer_size(g_bare, buffer_mb << 20);
    if (pcap_activate(g_bare) < 0) {
        fprintf(stderr, "bench_live: %s\n", pcap_geterr(g_bare));
        return 1;
    }
    pcap_setdirection(g_bare, PCAP_D_IN);
    double c0 = cpu_s(), t0 = now_s();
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
    double c1 = cpu_s(), t1 = now_s();
    struct pcap_stat st{};
    pcap_stats(g_bare, &st);
    char what[32];
    snprintf(what, sizeof what, "bare_%dMB", buffer_mb);
    report(what, 0, (long)st.ps_drop + (long)st.ps_ifdrop, c1 - c0, t1 - t0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: bench_live backend DEV WORKERS SECONDS | bare DEV BUFFER_MB SECONDS\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "backend")
        return backend_mode(argv[2], atoi(argv[3]), atof(argv[4]));
    if (mode == "bare")
        return bare_mode(argv[2], atoi(argv[3]), atof(argv[4]));
    fprintf(stderr, "bench_live: unknown mode %s\n", argv[1]);
    return 2;
}
