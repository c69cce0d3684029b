// SPDX-License-Identifier: BSD-3-Clause
// The end of the process, when the host ends it with exit() or
// quick_exit(). The kernel
// frees a packet socket after a grace period of the network stack (two for a
// socket with a ring), and at the end of a process it frees them one after
// the other: 128 workers reading their own rings took 10 s to end, 128
// workers with a send socket each 2.7 s. So every thread of the back end
// lets go of what it holds itself, all at once (their waits overlap), and
// then stops for good, before the host's exit handlers and destructors run
// (this handler is registered at dl_io_run, after the host's): no callback
// or capture runs under them either. A thread that does not come within
// PIO_END_WAIT_NS (a callback that does not return) is left to the kernel.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pio_capture.h"

static constinit std::atomic<bool> ending{false};
// The back end's threads that run their loops, and those of them stopped
// for the end; each thread's kernel id, to know the one that ends the process.
static constinit std::atomic<int> running_threads{0};
static constinit std::atomic<int> stopped_threads{0};
static constinit std::atomic<pid_t> thread_ids[PIO_MAX_WORKERS + PIO_MAX_CAPTURES] = {};
static constexpr uint64_t PIO_END_WAIT_NS = 3000000000u;

bool pio_process_ending(void) { return ending.load(std::memory_order_acquire); }

void pio_thread_running(int slot)
{
    thread_ids[slot].store((pid_t)syscall(SYS_gettid), std::memory_order_relaxed);
    running_threads.fetch_add(1, std::memory_order_acq_rel);
}

void pio_thread_done(int slot)
{
    thread_ids[slot].store(0, std::memory_order_relaxed);
    running_threads.fetch_sub(1, std::memory_order_acq_rel);
}

void pio_wait_for_process_end(void)
{
    const uint64_t until = pio_monotonic_ns() + 5000000000u;
    while (!pio_process_ending()) {
        if (pio_monotonic_ns() >= until)
            pio_stop_here(); // ended some other way: nothing to let go of in time
        usleep(1000);
    }
}

void pio_thread_stop_for_end(void)
{
    stopped_threads.fetch_add(1, std::memory_order_acq_rel);
    pio_stop_here();
}

static bool called_by_one_of_ours(void)
{
    const pid_t me = (pid_t)syscall(SYS_gettid);
    for (auto &id : thread_ids)
        if (id.load(std::memory_order_relaxed) == me)
            return true;
    return false;
}

static void let_go_at_exit(void)
{
    if (ending.exchange(true, std::memory_order_acq_rel))
        return;
    // Workers asleep on their queues or wake descriptors, and replays inside
    // libpcap's loop, are woken; capture threads waiting for frames come
    // within their quiet wake-up.
    pio_wake_workers_for_end();
    if (pio_plan_loop == PIO_LOOP_REPLAY && pio_captures[0].ready && pio_captures[0].handle != nullptr)
        pcap_breakloop(pio_captures[0].handle);
    const int self = called_by_one_of_ours() ? 1 : 0;
    const uint64_t until = pio_monotonic_ns() + PIO_END_WAIT_NS;
    while (stopped_threads.load(std::memory_order_acquire) < running_threads.load(std::memory_order_acquire) - self &&
           pio_monotonic_ns() < until)
        usleep(1000);
}

// quick_exit() too: a host that must not run its destructors under the
// back end's threads ends with it, and still ends promptly.
void pio_stop_at_process_end(void)
{
    atexit(let_go_at_exit);
    at_quick_exit(let_go_at_exit);
}
