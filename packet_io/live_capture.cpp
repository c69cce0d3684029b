// SPDX-License-Identifier: BSD-3-Clause
// Live capture through capture threads: one thread per capture socket of a
// device reads its ring, copies each frame into the frame store and stages
// it for its worker, and hands each worker's frames over in batches. The
// rules only live capture has live here: a frame that finds no room (a full
// queue, no copy) is dropped and counted, a staged frame waits no longer
// than the flush bound in capture time, sleeping workers after a read of
// the block ring are woken through the wake chain, a quiet link makes idle
// elements, and a device that goes away ends the run.
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

// ---- the hand-off ---------------------------------------------------------------------
// Hands worker t's staged elements over in one attempt; each frame that does
// not fit is counted as the worker's drop and its copy given back. With
// wake_due given, a wake that is due is said there instead of made.
static void hand_over(pio_capture_t *c, unsigned int t, bool *wake_due)
{
    intake_stage_t *s = &c->stage;
    const int n = s->count[t];
    if (n == 0)
        return;
    const int in = pio_stage_hand_off(c, t, 0, 1, wake_due);
    if (in < n) {
        const pkt_queue_t *e = pio_stage_elems(s, t);
        // Two capture threads may count for one worker at once.
        pcap_app_drop_num[t].num.fetch_add(n - in, std::memory_order_relaxed);
        for (int i = in; i < n; i++)
            pio_frame_unget(e[i].capture, t, const_cast<void *>(e[i].raw_pkt.__lib_raw_pkt_data),
                            (size_t)e[i].raw_pkt.__lib_raw_pkt_len);
    }
    pio_stage_clear(c, t);
}

void pio_live_flush(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    if (s->elems == nullptr)
        return;
    const int workers = pio_pool_workers();
    // After a read of the block ring most workers have frames and sleep:
    // the first to wake is signalled, the others go in the wake chain.
    const bool chained = c->wake_chain;
    int head = -1;
    uint64_t rest[PIO_WAKE_CHAIN_WORDS] = {};
    for (int t = 0; t < workers && s->staged > 0; t++) {
        bool due = false;
        hand_over(c, (unsigned int)t, chained ? &due : nullptr);
        if (!due)
            continue;
        // The head, which then wakes the others, is the next due worker after
        // the last one: the wakes are not all left to the lowest.
        if (head < 0 || (head <= s->chain_head && t > s->chain_head)) {
            if (head >= 0)
                rest[head / 64] |= (uint64_t)1 << (head % 64);
            head = t;
        } else {
            rest[t / 64] |= (uint64_t)1 << (t % 64);
        }
    }
    if (head >= 0) {
        s->chain_head = head;
        pio_wake_chain_start(head, rest);
    }
}

// A read of the ring that goes on and on (an overloaded link) does not keep
// the wake chain's workers waiting beyond its bound: every few frames the
// capture thread serves a chain that is due.
static void keep_chain_bound(intake_stage_t *s)
{
    if (++s->frames_since_clock < 64)
        return;
    s->frames_since_clock = 0;
    if (pio_wake_chain_pending(nullptr))
        pio_wake_chain_due(pio_monotonic_ns());
}

static long usec_between(const struct timeval &a, const struct timeval &b)
{
    return (long)(b.tv_sec - a.tv_sec) * 1000000L + (long)(b.tv_usec - a.tv_usec);
}

// ---- the per-frame handler ------------------------------------------------------------
void pio_live_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    pio_capture_t *c = reinterpret_cast<pio_capture_t *>(user);
    pio_count_frame(c);
    const unsigned int t = __pcap_dispatch_thread(data, hdr->caplen);
    if (!pio_read_whole_or_count(c, t, &hdr, &data)) {
        pio_intake_serve_drop_request(c);
        return;
    }
    intake_stage_t *s = pio_stage_of(c);
    // A frame that cannot be copied is dropped and counted like one that
    // meets a full queue.
    void *copy = s == nullptr ? nullptr : pio_frame_get(c->index, t, (size_t)hdr->caplen);
    if (copy == nullptr) {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
        pio_intake_serve_drop_request(c);
        return;
    }
    pio_stage_frame(c, s, t, hdr, data, copy);
    if (pio_stage_add(s, t, hdr->ts))
        hand_over(c, t, nullptr);
    // A frame for a worker that gets few waits no longer than the flush bound
    // in capture time behind the frames of the others (a capture call also
    // ends as soon as the ring is empty).
    if (s->staged > 0 && usec_between(s->first_ts, hdr->ts) >= c->flush_us)
        pio_live_flush(c);
    keep_chain_bound(s);
    pio_intake_serve_drop_request(c);
}

// ---- the capture thread -----------------------------------------------------------------
// One pass of a blocking pcap_dispatch that returns 0 once timeout_ms passes
// without a frame. libpcap's own blocking read in immediate mode wakes at
// every read timeout, and with the kernel's block ring it waits until a
// frame comes however long that takes; either way the wait is kept here:
// wait for the handle to become readable for at most timeout_ms, and only
// then read, still in blocking mode. While the wake chain holds workers the
// wait is cut short to serve it in time.
static int dispatch_within(pcap_t *handle, u_char *user, int timeout_ms)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        const uint64_t until = pio_monotonic_ns() + (uint64_t)timeout_ms * 1000000u;
        for (;;) {
            const uint64_t now = pio_monotonic_ns();
            uint64_t wait_ns = until > now ? until - now : 0, chain_ns = 0;
            const bool for_chain = pio_wake_chain_due(now, &chain_ns) && chain_ns < wait_ns;
            if (for_chain)
                wait_ns = chain_ns;
            const struct timespec ts = {(time_t)(wait_ns / 1000000000u), (long)(wait_ns % 1000000000u)};
            if (ppoll(&p, 1, &ts, nullptr) != 0)
                break;
            if (!for_chain)
                return 0;
        }
    }
    return pcap_dispatch(handle, -1, pio_live_frame, user);
}

// A blocking capture loop (no polling) makes no idle elements, so nothing
// needs it to wake on a quiet link but a request for libpcap's drop figure,
// which it then serves at once instead of waiting for the next frame.
static constexpr int PIO_QUIET_WAKE_MS = 50;

// In immediate mode a thread asleep in poll is woken by the kernel for each
// frame, and on veth that wake-up runs on the sender's CPU. After a read that
// brought frames, while frames come closer together than PIO_LIVE_SPIN_NS
// (pio_watch_t), the thread first checks the ring without sleeping (poll with
// no timeout registers no waiter); only then does it sleep. A slow or quiet
// link costs a wake-up per frame, then the 50 ms waits.
static constexpr int64_t PIO_LIVE_SPIN_NS = 20000;

static bool ring_ready_within(pcap_t *handle, uint64_t since, uint64_t watch_ns)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd < 0 || watch_ns == 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    const uint64_t until = since + watch_ns;
    do {
        int r = poll(&p, 1, 0);
        if (r != 0)
            return r > 0; // an interrupted poll goes on to the sleeping wait
        pio_cpu_relax();
    } while (pio_monotonic_ns() < until);
    return false;
}

// The capture thread's state between two capture calls.
struct capture_loop_t {
    pio_capture_t *c;
    bool had_frames = false;
    pio_watch_t watch;
    // When the ring last ran empty after frames; 0: not since the last frame.
    uint64_t idle_since = 0;
    // When to look next whether the device has gone.
    uint64_t next_device_check = 0;
};

// One capture call, as the polling setting asks: a blocking wait that
// returns after the quiet wake-up (polling 0) or the read timeout (polling
// < 0) without a frame, after a watch of the ring where frames have been
// coming close together (immediate mode); polling > 0, a non-blocking read.
static int capture_call(capture_loop_t &l, int polling)
{
    pio_capture_t *c = l.c;
    u_char *user = reinterpret_cast<u_char *>(c);
    if (polling > 0)
        return pcap_dispatch(c->handle, -1, pio_live_frame, user);
    if (polling == 0 && l.had_frames && c->immediate) {
        l.idle_since = pio_monotonic_ns();
        if (ring_ready_within(c->handle, l.idle_since, l.watch.budget_ns()))
            return pcap_dispatch(c->handle, -1, pio_live_frame, user);
    }
    return dispatch_within(c->handle, user, polling == 0 ? PIO_QUIET_WAKE_MS : PIO_READ_TIMEOUT_MS);
}

void *pio_live_capture_thread(void *arg)
{
    capture_loop_t l;
    l.c = static_cast<pio_capture_t *>(arg);
    l.watch.limit_ns = PIO_LIVE_SPIN_NS;
    pio_capture_t *c = l.c;
    pthread_setname_np(pthread_self(), "vorn");
    pio_thread_running(PIO_MAX_WORKERS + c->index);

    if (g_PollingFunNum > 0)
        pcap_setnonblock(c->handle, 1, c->errbuf);
    // Each of a device's capture threads makes the idle elements of the
    // workers it feeds (the fanout program gives it their frames): a worker
    // is told its link is quiet when the thread that reads its frames is.
    const int feeds_first = c->index / 2, feeds_step = pio_capture_threads[c->route_dir];
    for (;;) {
        const int polling = g_PollingFunNum;
        const int pcap_ret = capture_call(l, polling);
        if (pio_process_ending()) {
            // The host ends the process: the ring goes now, beside the
            // workers' sockets.
            pcap_close(c->handle);
            pio_thread_stop_for_end();
        }
        // Whatever the call captured goes to the workers now: before an idle
        // element, and before the thread waits for more.
        pio_live_flush(c);
        const uint64_t now = pio_monotonic_ns();
        pio_wake_chain_due(now);
        if (pio_device_check_due(now, &l.next_device_check) && pio_live_device_gone(c->handle))
            pio_end_capture_device_gone(c->route_dir);
        if (l.idle_since != 0 && pcap_ret > 0)
            l.watch.arrived_after(now - l.idle_since);
        l.idle_since = 0;
        l.had_frames = pcap_ret > 0;

        if (pcap_ret < 0) {
            // The other capture threads of a device that went away fail with
            // this one: one says why and ends the process, the others stop.
            if (!pio_claim_exit()) {
                pio_wait_for_process_end();
                continue;
            }
            pio_message(PIO_MSG_AS_IS, "pcap err, %s\n", pcap_geterr(c->handle));
            pio_exit_failure();
        }
        if (pcap_ret > 0)
            continue;
        // Nothing came: a quiet link.
        pio_intake_serve_drop_request(c);
        if (polling != 0)
            pio_notify_workers(PKT_OP_IDLE, feeds_first, feeds_step);
    }
}
