// SPDX-License-Identifier: BSD-3-Clause
// A small live host for the fault and soak tests on veth devices: runs the
// back end in a forked child (the test goes on beside it), counts what the
// callback got and what the forwarding sends did, and publishes the back
// end's drop counters, all in memory shared with the test.
#ifndef TESTS_LIVE_HOST_H
#define TESTS_LIVE_HOST_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "packet_io_services.h"
#include "pcap_module.h"
#include "live_devices.h"
#include "replay_child.h"

namespace pio_test {

struct live_counters {
    std::atomic<int> ready{0};
    std::atomic<long> delivered{0};
    std::atomic<long> fwd_ok{0}, fwd_failed{0};
    std::atomic<long> app_drop{0}, lib_drop{0};
    std::atomic<int> callback_us{0};
};

inline live_counters *g_live = nullptr;

inline live_counters *make_shared_counters()
{
    void *m = mmap(nullptr, sizeof(live_counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : new (m) live_counters;
}

inline void spin_us(int us)
{
    timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do
        clock_gettime(CLOCK_MONOTONIC, &t);
    while ((t.tv_sec - t0.tv_sec) * 1000000L + (t.tv_nsec - t0.tv_nsec) / 1000 < us);
}

inline int live_callback(const raw_pkt_t *, unsigned char, int)
{
    g_live->delivered.fetch_add(1, std::memory_order_relaxed);
    if (int us = g_live->callback_us.load(std::memory_order_relaxed))
        spin_us(us);
    return 1; // forward everything in the serial topologies
}

inline ssize_t counting_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *sa,
                               socklen_t sl)
{
    ssize_t n = ::sendto(fd, buf, len, flags, sa, sl);
    (n >= 0 ? g_live->fwd_ok : g_live->fwd_failed).fetch_add(1, std::memory_order_relaxed);
    return n;
}

// The workers' own forwarding leaves in bursts: each message the kernel
// took counts as sent; a refusal counts one frame (the back end moves on to
// the next), a passing EAGAIN or EINTR none (the back end sends it again).
inline int counting_sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags)
{
    const int r = ::sendmmsg(fd, msgs, n, flags);
    if (r > 0)
        g_live->fwd_ok.fetch_add(r, std::memory_order_relaxed);
    else if (errno != EAGAIN && errno != EINTR)
        g_live->fwd_failed.fetch_add(1, std::memory_order_relaxed);
    return r;
}

struct live_setup {
    int topology = TOPOLOGY_PARALLEL_DEFAULT;
    std::string up, down;
    int workers = 1;
    int queue = 512;
    int polling = 0; // g_PollingFunNum
};

// Starts the back end in a child; returns its pid (output to out_path).
inline pid_t start_live_host(const live_setup &s, const std::string &out_path)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    FILE *out = fopen(out_path.c_str(), "w");
    if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_PollingFunNum = s.polling;
    pio_sendto = counting_sendto;
    pio_sendmmsg = counting_sendmmsg;
    dl_io_set_topology_mode(s.topology);
    if (s.down.empty())
        dl_io_set_capdev_parallel(s.up.c_str());
    else
        dl_io_set_capdev_serial(s.up.c_str(), s.down.c_str());
    dl_io_set_work_thread_num(s.workers);
    dl_io_set_cap_buf_queue(s.queue);
    dl_io_register_cb(live_callback);
    if (dl_io_init(0, nullptr) != 0)
        _exit(10);
    // The drop counters as the host sees them, refreshed every 20 ms; each
    // read also asks the capture threads for a new library sample.
    std::thread([] {
        for (;;) {
            long app = 0;
            for (int i = 0; i < g_pcap_work_thread_num; i++)
                app += dl_io_get_app_drop_num(i);
            g_live->app_drop.store(app);
            g_live->lib_drop.store(dl_io_get_lib_drop_num());
            usleep(20000);
        }
    }).detach();
    g_live->ready.store(1);
    dl_io_run();
    _exit(11);
}

// Waits up to timeout_s for the child to end; its exit status, or -1 while
// it still runs (or was killed).
inline int wait_exit(pid_t pid, double timeout_s)
{
    for (int i = 0; i < (int)(timeout_s * 100); i++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(10000);
    }
    return -1;
}

inline bool still_running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

inline void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace pio_test

#endif
