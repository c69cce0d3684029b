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
// sockets, so every frame still reaches the dispatcher's worker exactly once.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pcap_module.h"

constinit pio_capture_t pio_rtc_readers[2][PIO_MAX_WORKERS] = {};
constinit std::atomic<bool> pio_rtc_started{false};

bool pio_rtc_active(void)
{
    return g_pcap_cap_mode != CAP_MODEL_PCAP_DUMPFILE && pio_capture_plans[IO_DIR_UP].run_to_completion;
}

namespace {

// Frames a worker reads from one socket before it looks at its queue and
// its other device: a bound on what a stray waits behind.
constexpr int RTC_READ_MAX = 256;
// How long a worker sleeps on quiet sockets when the host's polling switch
// is 0: as a blocking capture loop, it wakes to serve requests for
// libpcap's drop figure.
constexpr int RTC_QUIET_WAKE_MS = 50;

struct reader_ctx {
    pio_capture_t *r;
    int me;
};

// The record of a frame at data (in the ring, or a copy), as the intake makes it.
void make_record(raw_pkt_t *pkt, const struct pcap_pkthdr *hdr, const u_char *data)
{
    const int caplen = (int)hdr->caplen;
    pkt->magic_num = RAW_PKT_MAGIC_NUM;
    pkt->offset_to_raw_pkt_hdr = 0;
    pkt->low_layer_type = (addr_type_t)g_pcap_cap_level.load(std::memory_order_relaxed);
    pkt->__lib_raw_pkt_len = caplen;
    pkt->raw_pkt_len = caplen;
    pkt->hd_hash = 0;
    pkt->__lib_raw_pkt_data = data;
    pkt->raw_pkt_data = data;
    pkt->raw_pkt_ts = hdr->ts;
    pkt->io_lib_pkt_reference = data;
}

void rtc_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    const auto *ctx = reinterpret_cast<const reader_ctx *>(user);
    pio_capture_t *r = ctx->r;
    r->frames.store(r->frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const unsigned int t = __pcap_dispatch_thread(data, hdr->caplen);
    // In-line, a frame libpcap cut short would be forwarded cut: it is read
    // whole, or counted.
    struct pcap_pkthdr whole_hdr;
    if (r->serial && hdr->caplen < hdr->len) {
        const u_char *whole;
        const pio_whole_result_t got = pio_whole_frame(r, hdr, data, &whole_hdr, &whole);
        if (got != PIO_WHOLE_READ) {
            pio_count_longer_than_slot(r, hdr, got);
            return;
        }
        hdr = &whole_hdr;
        data = whole;
    }
    if ((int)t == ctx->me) {
        raw_pkt_t pkt;
        make_record(&pkt, hdr, data);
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
    memset(&elem, 0, sizeof elem);
    make_record(&elem.raw_pkt, hdr, static_cast<const u_char *>(copy));
    elem.route_dir = r->route_dir;
    elem.op_flag = PKT_OP_DATA;
    elem.capture = PIO_NO_STORE_ROW;
    timestamp_record_lib(&elem.raw_pkt);
    if (pio_hand_off((int)t, &elem, 1) != 1) {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
        pio_frame_release(PIO_NO_STORE_ROW, t, copy, hdr->caplen);
    } else {
        // Strays are rare: their worker is told every time, asleep or not,
        // and so never has to say that it sleeps.
        const uint64_t one = 1;
        while (write(work_thread_pool[t].wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    r->strays.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void pio_rtc_worker(int index)
{
    pcap_work_thread_t *w = &work_thread_pool[index];
    // The workers exist before the seed and the capture's start: no frame
    // can come before it, and they read neither before it either. Acquire
    // pairs with dl_io_init's release.
    while (!pio_rtc_started.load(std::memory_order_acquire))
        usleep(1000);
    const int devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV ? 2 : 1;
    reader_ctx ctx[2];
    struct pollfd fds[3];
    for (int d = 0; d < devices; d++) {
        ctx[d] = {&pio_rtc_readers[d][index], index};
        pcap_setnonblock(ctx[d].r->handle, 1, ctx[d].r->errbuf);
        fds[d] = {pcap_get_selectable_fd(ctx[d].r->handle), POLLIN, 0};
    }
    fds[devices] = {w->wake_fd, POLLIN, 0};

    const int max = pio_batch_elems();
    pkt_queue_t batch[PIO_BATCH_MAX];
    uint64_t finished = 0;
    // The sockets worth a read: all at first, then those that poll found
    // readable, and those whose last read stopped at RTC_READ_MAX. A read of
    // a ring with nothing in it costs libpcap a poll of its own.
    unsigned ready = (1u << devices) - 1;
    for (;;) {
        // The queue first, where something was handed to this worker since
        // it last looked (strays other workers read for it). Acquire pairs
        // with the producer's release of handed.
        int n = 0;
        if (w->handed.load(std::memory_order_acquire) != finished) {
            uint64_t seen;
            bool more;
            n = pio_worker_take(w, batch, max, false, &seen, &more);
            for (int i = 0; i < n; i++)
                pio_worker_run(index, &batch[i]);
            finished += (uint64_t)n;
            // Release pairs with the producer's acquire in pio_hand_off.
            w->finished.store(finished, std::memory_order_release);
        }
        for (int d = 0; d < devices; d++) {
            pio_capture_t *r = ctx[d].r;
            if (ready & (1u << d)) {
                const int rc =
                    pcap_dispatch(r->handle, RTC_READ_MAX, rtc_frame, reinterpret_cast<u_char *>(&ctx[d]));
                // What this read's callbacks accepted leaves as one burst.
                pio_burst_flush(index);
                if (rc < 0) {
                    printf("pcap err, %s\n", pcap_geterr(r->handle));
                    pio_exit_failure();
                }
                if (rc < RTC_READ_MAX)
                    ready &= ~(1u << d);
            }
            pio_intake_serve_drop_request(r);
        }
        if (ready != 0 || n > 0)
            continue;

        const int polling = g_PollingFunNum;
        const int pr = poll(fds, (nfds_t)(devices + 1), polling > 0 ? 0 : polling == 0 ? RTC_QUIET_WAKE_MS : PIO_READ_TIMEOUT_MS);
        if (pr > 0) {
            for (int d = 0; d < devices; d++)
                if (fds[d].revents != 0)
                    ready |= 1u << d;
            if (fds[devices].revents & POLLIN) {
                uint64_t count;
                while (read(w->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
        } else if (pr == 0 && polling != 0) {
            // Nothing within the read timeout (or, polling, nothing now): the
            // link is quiet for this worker.
            idle_polling_call(index);
        }
    }
}
