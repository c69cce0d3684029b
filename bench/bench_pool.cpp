// SPDX-License-Identifier: BSD-3-Clause
// Frames per second through the worker pool: one producer appends 64-byte
// frame copies the way a replay does (retrying on a full queue), flows
// spread evenly over N workers, the callback does nothing or spends 1 us.
// The run ends the way a replay ends: exit elements and the final wait.
// Each configuration runs in a forked child, since the pool lives for the
// process. Prints a table; judges nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "packet_io_services.h"
#include "pcap_module.h"

namespace {

// Fewer frames where every append has to wake a sleeping worker: those
// configurations run at a fraction of the rate.
constexpr long FRAMES_FEW_WORKERS = 300000;
constexpr long FRAMES_MANY_WORKERS = 60000;
long frames_for(int workers) { return workers <= 2 ? FRAMES_FEW_WORKERS : FRAMES_MANY_WORKERS; }
constexpr int RUNS = 3;
constexpr int FRAME_LEN = 64;

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int cb_nothing(const raw_pkt_t *, unsigned char, int) { return 0; }

int cb_one_us(const raw_pkt_t *, unsigned char, int)
{
    struct timespec start, t;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do
        clock_gettime(CLOCK_MONOTONIC, &t);
    while ((t.tv_sec - start.tv_sec) * 1000000000L + (t.tv_nsec - start.tv_nsec) < 1000);
    return 0;
}

unsigned char frame_template[FRAME_LEN];

void append_retrying(int t, const pkt_queue_t &e)
{
    while (pio_hand_off(t, &e, 1) != 1)
        usleep(1);
}

// Frames per second of one pool run, in this (child) process.
double pool_run(int workers, PACKET_IO_CB_T cb)
{
    const long frames = frames_for(workers);
    dl_io_set_work_thread_num(workers);
    g_pcap_topology_mode = TOPOLOGY_PARALLEL_DEFAULT;
    dl_io_register_cb(cb);
    pcap_create_work_thread();
    double t0 = 0, t1 = 0;
    std::thread producer([&] {
        bind_thread_to_cpuid(0); // workers sit on CPUs 1..N
        t0 = now_s();
        for (long i = 0; i < frames; i++) {
            auto *f = static_cast<unsigned char *>(pio_frame_alloc(FRAME_LEN));
            memcpy(f, frame_template, FRAME_LEN);
            pkt_queue_t e;
            memset(&e, 0, sizeof e);
            e.raw_pkt.magic_num = RAW_PKT_MAGIC_NUM;
            e.raw_pkt.__lib_raw_pkt_len = e.raw_pkt.raw_pkt_len = FRAME_LEN;
            e.raw_pkt.__lib_raw_pkt_data = e.raw_pkt.raw_pkt_data = f;
            e.op_flag = PKT_OP_DATA;
            append_retrying((int)(i % workers), e);
        }
        __pcap_nodify_work_thread(PKT_OP_EXIT);
        wait_all_work_thread();
        t1 = now_s();
    });
    producer.join();
    return (double)frames / (t1 - t0);
}

// The producer's own cost alone: allocate, copy, free.
double copy_only_run()
{
    bind_thread_to_cpuid(0);
    double t0 = now_s();
    for (long i = 0; i < FRAMES_FEW_WORKERS; i++) {
        auto *f = static_cast<unsigned char *>(pio_frame_alloc(FRAME_LEN));
        memcpy(f, frame_template, FRAME_LEN);
        asm volatile("" : : "r"(f) : "memory");
        pio_frame_free(f);
    }
    return (double)FRAMES_FEW_WORKERS / (now_s() - t0);
}

// Runs one measurement in a child; its console output is discarded.
template <class F>
double in_child(F run)
{
    int p[2];
    if (pipe(p) != 0)
        return 0;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(2);
        double v = run();
        if (write(p[1], &v, sizeof v) != (ssize_t)sizeof v)
            _exit(2);
        _exit(0);
    }
    close(p[1]);
    double v = 0;
    if (read(p[0], &v, sizeof v) != (ssize_t)sizeof v)
        v = 0;
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    return v;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    for (int i = 0; i < FRAME_LEN; i++)
        frame_template[i] = (unsigned char)i;
    int probe = socket(AF_INET, SOCK_PACKET, htons(3));
    if (probe < 0) {
        printf("bench_pool: every worker opens a packet socket; run as root or with CAP_NET_RAW\n");
        return 0;
    }
    close(probe);

    std::vector<double> base;
    for (int r = 0; r < RUNS; r++)
        base.push_back(in_child(copy_only_run));
    double copy_fps = median_of(base);

    printf("worker pool: %d-byte frames, one producer, median of %d runs\n", FRAME_LEN, RUNS);
    printf("producer alone (alloc, copy, free): %.2f Mframes/s\n\n", copy_fps / 1e6);
    printf("%-8s %-10s %8s %12s %14s %10s\n", "workers", "callback", "frames", "Mframes/s", "(min..max)", "vs copy");
    struct cfg {
        const char *name;
        PACKET_IO_CB_T cb;
    };
    const cfg cbs[] = {{"nothing", cb_nothing}, {"1 us", cb_one_us}};
    for (const cfg &c : cbs)
        for (int n : {1, 2, 4, 8}) {
            std::vector<double> v;
            for (int r = 0; r < RUNS; r++)
                v.push_back(in_child([&] { return pool_run(n, c.cb); }));
            std::sort(v.begin(), v.end());
            char range[32];
            snprintf(range, sizeof range, "%.3f..%.3f", v.front() / 1e6, v.back() / 1e6);
            printf("%-8d %-10s %8ld %12.3f %14s %10.4f\n", n, c.name, frames_for(n), median_of(v) / 1e6, range,
                   median_of(v) / copy_fps);
        }
    return 0;
}
