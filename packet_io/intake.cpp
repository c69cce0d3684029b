// SPDX-License-Identifier: BSD-3-Clause
// Packet intake: the per-frame handler that the capture threads give
// libpcap. Length check, worker choice, copy into the frame store, packet
// record, staged per worker and handed to the worker's queue in batches; a
// full queue drops and counts in live capture and waits in replay; library
// drop statistics are sampled here on request.
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pcap_module.h"

int pcap_raw_pkt_check(const struct pcap_pkthdr *hdr)
{
    // Nothing beyond an Ethernet header: nothing to dispatch or analyse.
    return hdr->caplen <= (bpf_u_int32)PIO_ETH_HDR_LEN ? -1 : 0;
}

static void replay_pause() { pio_replay_pause(); }

// A direction's figure is what its capture threads' handles dropped for
// want of room in their rings, each thread sampling its own, and once the
// device's own drops: libpcap gives each handle of a device the device's
// count (since that handle was opened), and the first handle, opened first,
// has seen them all. The sum is formed in 32 bits and wraps as one handle's
// does. Threads that sample at once publish in turn, each sum made from the
// latest samples of all, so the figure never goes back.
static pthread_mutex_t lib_drop_lock[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

static void sample_lib_drops(pio_capture_t *c)
{
    struct pcap_stat st;
    memset(&st, 0, sizeof st);
    if (c->handle != nullptr && pio_pcap_stats(c->handle, &st) == 0) {
        const bool device_drops = c->first_handle;
        const uint32_t mine = (uint32_t)st.ps_drop + (device_drops ? (uint32_t)st.ps_ifdrop : 0u);
        const int dir = c->route_dir == IO_DIR_UP ? IO_DIR_UP : IO_DIR_DOWN;
        pthread_mutex_lock(&lib_drop_lock[dir]);
        c->lib_drops.store((int64_t)mine, std::memory_order_relaxed);
        uint32_t total = 0;
        if (pio_capture_plans[dir].run_to_completion)
            for (int k = 0; k < pio_capture_plans[dir].sockets; k++)
                total += (uint32_t)pio_rtc_readers[dir][k].lib_drops.load(std::memory_order_relaxed);
        else
            for (int k = 0; k < pio_capture_threads[dir]; k++)
                total += (uint32_t)pio_captures[2 * k + dir].lib_drops.load(std::memory_order_relaxed);
        (dir == IO_DIR_UP ? pcap_lib_drop_up_num : pcap_lib_drop_down_num).store((int64_t)total, std::memory_order_relaxed);
        pthread_mutex_unlock(&lib_drop_lock[dir]);
    }
    get_pcap_lib_drop_flag.store(0, std::memory_order_relaxed);
}

uint64_t pio_drop_sample_ns = 200000000u;

void pio_intake_serve_drop_request(pio_capture_t *c)
{
    const uint32_t seq = pcap_lib_drop_request_seq.load(std::memory_order_relaxed);
    if (seq == c->drop_requests_served)
        return;
    // A request within pio_drop_sample_ns of the last sample waits for its
    // end. The coarse clock (a tick's resolution) costs a few nanoseconds a
    // look, per frame while a request waits.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const uint64_t now = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    if (c->drop_sampled_ns != 0 && now - c->drop_sampled_ns < pio_drop_sample_ns)
        return;
    c->drop_requests_served = seq;
    c->drop_sampled_ns = now;
    sample_lib_drops(c);
}

// Replay without memory for a frame copy: the workers free what they are
// given, so while one holds frames memory will come. Once none has held any
// for PIO_REPLAY_MEMORY_WAIT_NS nothing the back end does will bring it
// (the process is at its memory limit): the replay ends with a failure,
// every frame read before this one delivered, instead of waiting for ever.
static constexpr uint64_t PIO_REPLAY_MEMORY_WAIT_NS = 1000000000u;

static void replay_give_up_without_memory(uint64_t *none_held_since, int caplen)
{
    if (pio_workers_hold_elements()) {
        *none_held_since = 0;
        return;
    }
    const uint64_t now = pio_monotonic_ns();
    if (*none_held_since == 0)
        *none_held_since = now;
    else if (now - *none_held_since >= PIO_REPLAY_MEMORY_WAIT_NS)
        pio_fatal_error("Can't allocate %d bytes for a frame copy: out of memory, and no worker holds a frame to free",
                        caplen);
}

// How long a replay watches a full ring of a worker for room before it
// copies to the heap: a few callbacks' time.
static constexpr uint64_t RING_WATCH_NS = 20000;

static void *wait_for_ring(pio_capture_t *c, unsigned int t, size_t len)
{
    const uint64_t until = pio_monotonic_ns() + RING_WATCH_NS;
    for (;;) {
        for (int i = 0; i < 64; i++)
            pio_cpu_relax();
        if (void *copy = pio_frame_get_replay(c->index, t, len))
            return copy;
        if (pio_monotonic_ns() >= until)
            return nullptr;
    }
}

constinit std::atomic<uint64_t> pio_longer_than_slot[2] = {};
static constinit std::atomic<bool> longer_than_slot_said[2] = {};

// A ring slot is as long as the device's frame was when capture began, and
// stays so: the kernel fixes it when the ring is made. A longer frame (an
// aggregate of a sender's segmentation offload or of the device's receive
// offload, or the MTU raised since) is read whole from the socket's queue
// (whole_frames.cpp); one that cannot be is counted here, and the first of a
// direction says why and what to do.
void pio_count_longer_than_slot(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr *hdr, pio_whole_result_t why)
{
    const unsigned char dir = c->route_dir;
    pio_longer_than_slot[dir].fetch_add(1, std::memory_order_relaxed);
    // Not delivered: the host sees it in its worker's drop figure.
    pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
    if (longer_than_slot_said[dir].exchange(true, std::memory_order_relaxed))
        return;
    const char *dev = dir == IO_DIR_UP ? g_pcap_up_dev_name : g_pcap_down_dev_name;
    if (pio_whole_frames_refused(dir))
        printf("[Warning]device '%s': a frame of %u bytes is longer than its capture slot of %u bytes and the "
               "kernel keeps no whole copies for this ring: such frames are counted, never forwarded; they are "
               "aggregates of a sender's segmentation offload (on the sender: ethtool -K DEV tso off gso off) or "
               "of receive offload on '%s' (ethtool -K %s gro off lro off), or the MTU was raised since capture "
               "began\n",
               dev, (unsigned)hdr->len, (unsigned)hdr->caplen, dev, dev);
    else if (why == PIO_WHOLE_TOO_LONG)
        printf("[Warning]device '%s': a frame of %u bytes is longer than the %d bytes read whole: such frames are "
               "counted, never forwarded; they are aggregates of a sender's segmentation offload (on the sender: "
               "ethtool -K DEV tso off gso off) or of receive offload on '%s' (ethtool -K %s gro off lro off)\n",
               dev, (unsigned)hdr->len, PIO_WHOLE_FRAME_MAX, dev, dev);
    else
        printf("[Warning]device '%s': a frame of %u bytes is longer than its capture slot of %u bytes and its whole "
               "copy could not be had (the socket's receive queue was full): such frames are counted, never "
               "forwarded; fewer come with the sender's segmentation offload off (on the sender: ethtool -K DEV "
               "tso off gso off) and receive offload off on '%s' (ethtool -K %s gro off lro off)\n",
               dev, (unsigned)hdr->len, (unsigned)hdr->caplen, dev, dev);
    fflush(stdout);
}

void __pcap_pkt_handle(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    pio_capture_t *c = pio_capture_of(user);
    c->frames.store(c->frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const unsigned char dir = c->route_dir;
    const bool replay = c->replay;

    unsigned int t;
    if (replay)
        process_bar_print((int)hdr->caplen);
    if (!replay || pio_replay_shard_count == 1) {
        t = __pcap_dispatch_thread(data, hdr->caplen);
    } else if (!pio_replay_shard_take(data, hdr->caplen, &t)) {
        // Another shard's frame: read and accounted for the progress
        // report, and nothing more.
        pio_stage_skip(c);
        pio_intake_serve_drop_request(c);
        return;
    }

    // In-line, a worker forwards what it is given: a frame that libpcap cut
    // short would leave cut. The in-line handles take the device's whole
    // frame, so only a frame beyond the MTU that capture began with gets
    // here (the MTU raised since, an aggregate): it is counted as such.
    struct pcap_pkthdr whole_hdr;
    if (c->serial && hdr->caplen < hdr->len) {
        const u_char *whole;
        const pio_whole_result_t got = pio_whole_frame(c, hdr, data, &whole_hdr, &whole);
        if (got != PIO_WHOLE_READ) {
            pio_count_longer_than_slot(c, t, hdr, got);
            pio_intake_serve_drop_request(c);
            return;
        }
        hdr = &whole_hdr;
        data = whole;
    }
    const int caplen = (int)hdr->caplen;

    intake_stage_t *s = pio_stage_of(c);
    // A replayed frame is never lost, not even to a failed allocation: wait
    // for memory as for room in the queue. A live frame that cannot be
    // copied is dropped and counted like one that meets a full queue.
    void *copy = s == nullptr ? nullptr
                 : replay     ? pio_frame_get_replay(c->index, t, (size_t)caplen)
                              : pio_frame_get(c->index, t, (size_t)caplen);
    if (copy == nullptr && replay) {
        // A full ring of a busy worker is a worker behind by a moment: it
        // releases a frame every callback. One that does not within the
        // watch (asleep, a long callback) leaves this frame to the heap.
        copy = wait_for_ring(c, t, (size_t)caplen);
        if (copy == nullptr)
            copy = pio_frame_get(c->index, t, (size_t)caplen);
    }
    if (copy == nullptr && replay) {
        // The memory may be held by this thread's own stage: hand it over,
        // so that the workers can call the frames back and free them.
        pio_intake_flush(c);
        uint64_t none_held_since = 0;
        do {
            pio_wake_workers_holding_frames();
            replay_pause();
            copy = pio_frame_get(c->index, t, (size_t)caplen);
            if (copy == nullptr)
                replay_give_up_without_memory(&none_held_since, caplen);
        } while (copy == nullptr);
    }

    if (copy != nullptr) {
        memcpy(copy, data, (size_t)caplen);
        pkt_queue_t *elem = &s->elems[(size_t)t * (size_t)s->batch + (size_t)s->count[t]];
        // Every byte written once, the padding included, without a memset
        // first: this is the per-frame path.
        raw_pkt_t &pkt = elem->raw_pkt;
        pkt.magic_num = RAW_PKT_MAGIC_NUM;
        pkt.offset_to_raw_pkt_hdr = 0;
        pkt.low_layer_type = (addr_type_t)g_pcap_cap_level.load(std::memory_order_relaxed);
        pkt.__lib_raw_pkt_len = caplen;
        pkt.raw_pkt_len = caplen;
        pkt.hd_hash = 0;
        pkt.__lib_raw_pkt_data = copy;
        pkt.raw_pkt_data = copy;
        pkt.raw_pkt_ts = hdr->ts;
        pkt.io_lib_pkt_reference = copy;
        // route_dir, op_flag, capture and the padding behind them.
        // Made in a register and stored once: built as bytes on the stack,
        // its load stalled on the byte stores before it.
        static_assert(sizeof(pkt_queue_t) - offsetof(pkt_queue_t, route_dir) == 8);
        const uint64_t b0 = dir, b1 = (unsigned char)PKT_OP_DATA, b2 = c->index;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const uint64_t tail = b0 | b1 << 8 | b2 << 16;
#else
        const uint64_t tail = b0 << 56 | b1 << 48 | b2 << 40;
#endif
        memcpy(reinterpret_cast<unsigned char *>(elem) + offsetof(pkt_queue_t, route_dir), &tail, sizeof tail);

        timestamp_record_lib(&elem->raw_pkt);

        pio_stage_commit(c, t, hdr->ts);
    } else {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
    }

    pio_intake_serve_drop_request(c);
}

