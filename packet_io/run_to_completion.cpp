// SPDX-License-Identifier: BSD-3-Clause
// Live capture that runs to completion: each worker reads its own socket of
// each device (member k of the device's fanout group is worker k, and the
// group's program gives it the frames the dispatcher gives worker k), does
// the intake's steps itself on the frame where the ring holds it and calls
// the callback there, with no copy, no queue and no second thread to wake. A
// frame whose dispatched worker is another (a host locator that walks
// further than the program, a group whose membership changed, a group shared
// with processes of another seed) is copied to that worker's queue as the
// intake does, and every worker serves its queue between reads of its
// sockets, so every frame still reaches the dispatcher's worker exactly once,
// and never before the older frames of its pair that still wait in that
// worker's own ring (stray_hold).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

constinit pio_capture_t pio_rtc_readers[2][PIO_MAX_WORKERS] = {};
// Set by dl_io_run: until then the frames wait in the rings, as they do for
// the capture threads, and the host makes its send handles meanwhile.
static constinit std::atomic<bool> pio_rtc_reading{false};

static void wake_worker(int t)
{
    const uint64_t one = 1;
    while (write(work_thread_pool[t].wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void pio_rtc_start_reading(void)
{
    if (!pio_rtc_active())
        return;
    // Release pairs with the workers' acquire: the host's send handles and
    // everything else it did before dl_io_run are theirs to see.
    pio_rtc_reading.store(true, std::memory_order_release);
    for (int t = 0; t < g_pcap_work_thread_num; t++)
        wake_worker(t);
}

// On worker index's thread, once the process ends: its rings, sockets and
// wake descriptor go, and the worker waits for the end.
[[noreturn]] static void let_go_and_stop(int index, int devices)
{
    for (int d = 0; d < devices; d++) {
        pio_capture_t *r = &pio_rtc_readers[d][index];
        pcap_t *h = r->handle;
        r->handle = nullptr;
        if (h != nullptr)
            pcap_close(h);
    }
    pio_worker_let_go_of_socket(&work_thread_pool[index]);
    pio_thread_stop_for_end();
}

// Sleeps on the worker's wake descriptor until dl_io_run.
static void wait_for_dl_io_run(pcap_work_thread_t *w, int devices)
{
    while (!pio_rtc_reading.load(std::memory_order_acquire)) {
        if (pio_process_ending())
            let_go_and_stop(w->thread_num, devices);
        struct pollfd p = {w->wake_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            uint64_t count;
            while (read(w->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
}


namespace {

// Frames a worker reads from one socket before it looks at its queue and
// its other device: a bound on what a stray waits behind.
constexpr int RTC_READ_MAX = 256;
// How long a worker sleeps on quiet sockets when the host's polling switch
// is 0: as a blocking capture loop, it wakes to serve requests for
// libpcap's drop figure.
constexpr int RTC_QUIET_WAKE_MS = 50;

// ---- strays after the worker's own ring --------------------------------------
// When a group's membership changes (a process of a shared group leaves and
// the kernel moves its last member into each place freed) a pair's frames
// move from this worker's socket to another one, which hands them here as
// strays, while the pair's older frames may still wait in this worker's
// ring. A stray is therefore held until this worker's ring of its device
// has been read past its time: it runs before the first frame of that ring
// stamped later than it, or once a read after its taking found the ring
// empty; a block ring shows a frame only when its block is handed over, so
// there the stray also waits until its time is RTC_BLOCK_HOLD_US old. Held
// strays count against the queue's depth as taken, not finished.
constexpr int64_t RTC_BLOCK_HOLD_US = 20000;

struct stray_hold {
    pcap_work_thread_t *w;
    int index;
    pkt_queue_t elems[PIO_BATCH_MAX];
    uint64_t empty_at[PIO_BATCH_MAX]; // the device's empty reads when taken
    int64_t taken_us[PIO_BATCH_MAX];  // monotonic: a clock that jumps holds no stray for long
    int head, count;
    uint64_t finished;
    uint64_t empty_reads[2]; // reads of a device's ring that left it empty
    bool block_ring[2];
};

int64_t usec_of(const struct timeval &tv) { return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec; }

int64_t realtime_us()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return usec_of(now);
}

int64_t monotonic_us() { return (int64_t)(pio_monotonic_ns() / 1000u); }

// The wait in microseconds before element i may run by its age alone; 0: it
// may run now; -1: only a read of its ring lets it.
int64_t stray_wait_us(const stray_hold *h, int i)
{
    const pkt_queue_t &e = h->elems[i];
    if (e.op_flag != PKT_OP_DATA)
        return 0;
    const int d = e.route_dir & 1;
    if (h->empty_reads[d] == h->empty_at[i])
        return -1;
    if (!h->block_ring[d])
        return 0;
    const int64_t by_stamp = usec_of(e.raw_pkt.raw_pkt_ts) + RTC_BLOCK_HOLD_US - realtime_us();
    const int64_t by_taking = h->taken_us[i] + RTC_BLOCK_HOLD_US - monotonic_us();
    const int64_t wait = by_stamp < by_taking ? by_stamp : by_taking;
    return wait > 0 ? wait : 0;
}

// Runs the held elements that may run, in their order: all of them that
// stray_wait_us lets, and, before a frame of device dev's ring stamped
// ring_us (dev -1: none), the strays of that device stamped earlier.
int run_due_strays(stray_hold *h, int dev, int64_t ring_us)
{
    int ran = 0;
    while (h->count > 0) {
        const int i = h->head;
        const pkt_queue_t &e = h->elems[i];
        const bool before_ring = dev >= 0 && e.op_flag == PKT_OP_DATA && (e.route_dir & 1) == dev &&
                                 usec_of(e.raw_pkt.raw_pkt_ts) < ring_us;
        if (!before_ring && stray_wait_us(h, i) != 0)
            break;
        pio_worker_run(h->index, &h->elems[i]);
        h->head++;
        h->count--;
        ran++;
    }
    if (ran > 0) {
        h->finished += (uint64_t)ran;
        // Release pairs with the producer's acquire in pio_hand_off.
        h->w->finished.store(h->finished, std::memory_order_release);
    }
    return ran;
}

// Takes what was handed to this worker, once the held elements have run
// (their order is the queue's). Acquire pairs with the producer's release
// of handed. The number taken.
int take_strays(stray_hold *h)
{
    if (h->count > 0 || h->w->handed.load(std::memory_order_acquire) == h->finished)
        return 0;
    uint64_t seen;
    bool more;
    const int n = pio_worker_take(h->w, h->elems, pio_batch_elems(), false, &seen, &more);
    const int64_t now = monotonic_us();
    for (int i = 0; i < n; i++) {
        h->empty_at[i] = h->empty_reads[h->elems[i].route_dir & 1];
        h->taken_us[i] = now;
    }
    h->head = 0;
    h->count = n;
    return n;
}

// How long poll may wait for the held elements: ms_max, or less where one
// may run by its age sooner.
int hold_poll_ms(const stray_hold *h, int ms_max)
{
    if (h->count == 0)
        return ms_max;
    const int64_t wait = stray_wait_us(h, h->head);
    if (wait < 0)
        return ms_max;
    const int ms = (int)((wait + 999) / 1000);
    return ms_max < 0 || ms < ms_max ? ms : ms_max;
}

struct reader_ctx {
    pio_capture_t *r;
    int me;
    int dev;
    stray_hold *hold;
};

void rtc_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    const auto *ctx = reinterpret_cast<const reader_ctx *>(user);
    pio_capture_t *r = ctx->r;
    pio_count_frame(r);
    const unsigned int t = __pcap_dispatch_thread(data, hdr->caplen);
    if (!pio_read_whole_or_count(r, t, &hdr, &data))
        return;
    // The ring is read past the held strays stamped earlier than this frame.
    if (ctx->hold->count > 0)
        run_due_strays(ctx->hold, ctx->dev, usec_of(hdr->ts));
    if ((int)t == ctx->me) {
        raw_pkt_t pkt;
        pio_make_record(&pkt, hdr, data);
        timestamp_record_lib(&pkt);
        pio_worker_call_back(ctx->me, &pkt, r->route_dir);
        return;
    }
    // A stray: a copy for its worker's queue, dropped and counted there when
    // that queue is full.
    void *copy = pio_frame_get(PIO_NO_STORE_ROW, t, hdr->caplen);
    if (copy == nullptr) {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memcpy(copy, data, hdr->caplen);
    pkt_queue_t elem;
    pio_make_record(&elem.raw_pkt, hdr, static_cast<const u_char *>(copy));
    pio_elem_tail(&elem, r->route_dir, PKT_OP_DATA, PIO_NO_STORE_ROW);
    timestamp_record_lib(&elem.raw_pkt);
    if (pio_hand_off((int)t, &elem, 1) != 1) {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
        pio_frame_release(PIO_NO_STORE_ROW, t, copy, hdr->caplen);
    } else {
        // Strays are rare: their worker is told every time, asleep or not,
        // and so never has to say that it sleeps.
        wake_worker((int)t);
    }
    r->strays.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void pio_rtc_worker(int index)
{
    pcap_work_thread_t *w = &work_thread_pool[index];
    // The workers are made once capture has started (the seed drawn, the
    // rings and readers set up before their threads), and read from
    // dl_io_run on.
    const int devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV ? 2 : 1;
    wait_for_dl_io_run(w, devices);
    stray_hold hold = {};
    hold.w = w;
    hold.index = index;
    reader_ctx ctx[2];
    struct pollfd fds[3];
    for (int d = 0; d < devices; d++) {
        ctx[d] = {&pio_rtc_readers[d][index], index, d, &hold};
        hold.block_ring[d] = pio_capture_plans[d].mode == PIO_PLAN_BLOCK_RING;
        pcap_setnonblock(ctx[d].r->handle, 1, ctx[d].r->errbuf);
        fds[d] = {pcap_get_selectable_fd(ctx[d].r->handle), POLLIN, 0};
    }
    fds[devices] = {w->wake_fd, POLLIN, 0};

    // The sockets worth a read: all at first, then those that poll found
    // readable, and those whose last read stopped at RTC_READ_MAX. A read of
    // a ring with nothing in it costs libpcap a poll of its own.
    unsigned ready = (1u << devices) - 1;
    uint64_t next_device_check = 0;
    for (;;) {
        if (pio_process_ending())
            let_go_and_stop(index, devices);
        // The queue first, where something was handed to this worker since
        // it last looked (strays other workers read for it); what it takes
        // waits for a read of the worker's own rings.
        int n = take_strays(&hold);
        if (n > 0)
            ready = (1u << devices) - 1;
        n += run_due_strays(&hold, -1, 0);
        for (int d = 0; d < devices; d++) {
            pio_capture_t *r = ctx[d].r;
            if (ready & (1u << d)) {
                const int rc =
                    pcap_dispatch(r->handle, RTC_READ_MAX, rtc_frame, reinterpret_cast<u_char *>(&ctx[d]));
                // What this read's callbacks accepted leaves as one burst.
                pio_burst_flush(index);
                if (rc < 0) {
                    // The other workers' sockets of the device fail with this
                    // one: one says why and ends the process.
                    if (!pio_claim_exit()) {
                        pio_wait_for_process_end();
                        break;
                    }
                    pio_message(PIO_MSG_AS_IS, "pcap err, %s\n", pcap_geterr(r->handle));
                    pio_exit_failure();
                }
                if (rc < RTC_READ_MAX) {
                    ready &= ~(1u << d);
                    hold.empty_reads[d]++;
                }
            }
            pio_intake_serve_drop_request(r);
        }
        n += run_due_strays(&hold, -1, 0);
        if (pio_device_check_due(pio_monotonic_ns(), &next_device_check))
            for (int d = 0; d < devices; d++)
                if (pio_live_device_gone(ctx[d].r->handle))
                    pio_end_capture_device_gone(ctx[d].r->route_dir);
        if (ready != 0 || n > 0)
            continue;

        const int polling = g_PollingFunNum;
        const int wait_ms = polling > 0 ? 0 : polling == 0 ? RTC_QUIET_WAKE_MS : PIO_READ_TIMEOUT_MS;
        const int hold_ms = hold_poll_ms(&hold, wait_ms);
        const int pr = poll(fds, (nfds_t)(devices + 1), hold_ms);
        if (pr > 0) {
            for (int d = 0; d < devices; d++)
                if (fds[d].revents != 0)
                    ready |= 1u << d;
            if (fds[devices].revents & POLLIN) {
                uint64_t count;
                while (read(w->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
        } else if (pr == 0 && polling != 0 && hold_ms == wait_ms) {
            // Nothing within the read timeout (or, polling, nothing now): the
            // link is quiet for this worker.
            idle_polling_call(index);
        }
    }
}
