// SPDX-License-Identifier: BSD-3-Clause
// Packet intake: the per-frame handler that the capture threads give
// libpcap. Length check, worker choice, copy into the frame store, packet
// record, staged per worker and handed to the worker's queue in batches; a
// full queue drops and counts in live capture and waits in replay; library
// drop statistics are sampled here on request.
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

static void replay_pause()
{
    if (g_use_KOVA_sleep_sw)
        KOVA_sleep();
    else
        usleep(1);
}

// A direction's figure is the sum over its capture threads' handles, each
// thread sampling its own.
static void sample_lib_drops(pio_capture_t *c)
{
    struct pcap_stat st;
    memset(&st, 0, sizeof st);
    if (c->handle != nullptr && pcap_stats(c->handle, &st) == 0) {
        // libpcap's counters are 32-bit and wrap; their sum wraps alike.
        uint32_t sum = (uint32_t)st.ps_drop + (uint32_t)st.ps_ifdrop;
        c->lib_drops.store((int64_t)sum, std::memory_order_relaxed);
        int64_t total = 0;
        for (int k = 0; k < pio_capture_threads[c->route_dir]; k++)
            total += pio_captures[2 * k + c->route_dir].lib_drops.load(std::memory_order_relaxed);
        (c->route_dir == IO_DIR_UP ? pcap_lib_drop_up_num : pcap_lib_drop_down_num)
            .store(total, std::memory_order_relaxed);
    }
    get_pcap_lib_drop_flag.store(0, std::memory_order_relaxed);
}

// Makes a stage of a batch per worker; a replay waits for the memory (it
// cannot lose a frame), anything else fails without it.
static bool make_stage(intake_stage_t *s, bool wait)
{
    const int b = pio_batch_elems();
    for (;;) {
        s->count = static_cast<int *>(calloc(PIO_MAX_WORKERS, sizeof(int)));
        s->elems = static_cast<pkt_queue_t *>(calloc((size_t)PIO_MAX_WORKERS * (size_t)b, sizeof(pkt_queue_t)));
        if (s->count != nullptr && s->elems != nullptr)
            break;
        free(s->count);
        free(s->elems);
        s->count = nullptr;
        s->elems = nullptr;
        if (!wait)
            return false;
        replay_pause();
    }
    s->batch = b;
    return true;
}

bool pio_intake_prepare(pio_capture_t *c) { return c->stage.elems != nullptr || make_stage(&c->stage, false); }

// Capture thread c's stage; made at its first frame where start-up did not.
static intake_stage_t *stage_of(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    return s->elems != nullptr || make_stage(s, c->replay) ? s : nullptr;
}

// Replay: something is now held back (staged, or left with a sleeping
// worker unsignalled); it must go out within pio_replay_hold_us.
static void note_held_back(intake_stage_t *s)
{
    if (s->hold_deadline == 0)
        s->hold_deadline = pio_monotonic_ns() + (uint64_t)pio_replay_hold_us * 1000u;
}

// Hands worker t's staged elements over: in replay until all are in, in live
// capture in one attempt, counting and releasing each frame that did not fit.
// A batch replayed in the middle of a capture call (a full batch) wakes a
// sleeping worker only once enough waits for it, or once its frames fill half
// its frame store (beyond that the copies would go to the heap); the hold
// deadline bounds how long it may sleep on them. Every other hand-off wakes
// it at once.
static void flush_worker(pio_capture_t *c, unsigned int t, bool mid_call, bool *wake_due = nullptr)
{
    intake_stage_t *s = &c->stage;
    const int n = s->count[t];
    if (n == 0)
        return;
    pkt_queue_t *e = &s->elems[(size_t)t * (size_t)s->batch];
    const bool replay = c->replay;
    const bool defer = replay && mid_call && !pio_frame_store_half_full(c->index, t);
    int in = pio_hand_off((int)t, e, n, defer ? (long)pio_replay_wake_elems : 1, replay ? nullptr : wake_due);
    if (replay) {
        // A held-back wake is covered by the hold deadline that staging these
        // frames set. Short of room: the hand-off has woken the worker if it slept.
        while (in < n) {
            replay_pause();
            in += pio_hand_off((int)t, e + in, n - in);
        }
    } else if (in < n) {
        // Two capture threads may count for one worker at once.
        pcap_app_drop_num[t].num.fetch_add(n - in, std::memory_order_relaxed);
        for (int i = in; i < n; i++)
            pio_frame_unget(e[i].capture, t, const_cast<void *>(e[i].raw_pkt.__lib_raw_pkt_data),
                            (size_t)e[i].raw_pkt.__lib_raw_pkt_len);
    }
    s->count[t] = 0;
    s->staged -= n;
}

void pio_intake_flush(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    if (s->elems == nullptr)
        return;
    const int workers = g_pcap_work_thread_num < PIO_MAX_WORKERS ? g_pcap_work_thread_num : PIO_MAX_WORKERS;
    // After a read of the block ring most workers have frames and sleep:
    // the first to wake is signalled, the others go in the wake chain.
    const bool chained = !c->replay && !c->immediate;
    int head = -1;
    uint64_t rest[PIO_WAKE_CHAIN_WORDS] = {};
    for (int t = 0; t < workers && s->staged > 0; t++) {
        bool due = false;
        flush_worker(c, (unsigned int)t, false, chained ? &due : nullptr);
        if (!due)
            continue;
        if (head < 0)
            head = t;
        else
            rest[t / 64] |= (uint64_t)1 << (t % 64);
    }
    if (head >= 0)
        pio_wake_chain_start(head, rest);
    // A replayed batch that woke nobody must not wait beyond the capture call
    // (the end of the file, the frames before an idle element), nor beyond
    // the hold deadline.
    if (c->replay) {
        pio_wake_workers_holding_frames();
        s->hold_deadline = 0;
    }
}

// Replay: every few frames, look at the clock; once the hold deadline has
// passed, hand over everything staged and wake every worker that sleeps on
// elements. Frames for a worker that gets few, and wakes held back from a
// sleeping worker, then wait no longer than pio_replay_hold_us whatever the
// frames after them do.
static void replay_keep_hold_bound(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    if (s->hold_deadline == 0 || ++s->frames_since_clock < 16)
        return;
    s->frames_since_clock = 0;
    if (pio_monotonic_ns() >= s->hold_deadline)
        pio_intake_flush(c);
}

void pio_intake_serve_drop_request(pio_capture_t *c)
{
    const uint32_t seq = pcap_lib_drop_request_seq.load(std::memory_order_relaxed);
    if (seq == c->drop_requests_served)
        return;
    c->drop_requests_served = seq;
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

constinit std::atomic<uint64_t> pio_longer_than_slot[2] = {};
static constinit std::atomic<bool> longer_than_slot_said[2] = {};

// A ring slot is as long as the device's frame was when capture began, and
// stays so: the kernel fixes it when the ring is made, and a new ring would
// mean a new handle (and frames lost while it is made). The first such frame
// of a direction says so, and what to do.
static void count_longer_than_slot(pio_capture_t *c, const struct pcap_pkthdr *hdr)
{
    const unsigned char dir = c->route_dir;
    pio_longer_than_slot[dir].fetch_add(1, std::memory_order_relaxed);
    if (longer_than_slot_said[dir].exchange(true, std::memory_order_relaxed))
        return;
    const char *dev = dir == IO_DIR_UP ? g_pcap_up_dev_name : g_pcap_down_dev_name;
    // The kernel cut the frame to the slot.
    printf("[Warning]device '%s': a frame of %u bytes is longer than its capture slot of %u bytes (the device's "
           "frame when capture began): such frames are counted, never forwarded; restart to take a new MTU\n",
           dev, (unsigned)hdr->len, (unsigned)hdr->caplen);
    fflush(stdout);
}

static long usec_between(const struct timeval &a, const struct timeval &b)
{
    return (long)(b.tv_sec - a.tv_sec) * 1000000L + (long)(b.tv_usec - a.tv_usec);
}

void __pcap_pkt_handle(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    pio_capture_t *c = pio_capture_of(user);
    c->frames.store(c->frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const unsigned char dir = c->route_dir;
    const bool replay = c->replay;
    const int caplen = (int)hdr->caplen;

    unsigned int t = __pcap_dispatch_thread(data, hdr->caplen);
    if (replay)
        process_bar_print(caplen);

    // In-line, a worker forwards what it is given: a frame that libpcap cut
    // short would leave cut. The in-line handles take the device's whole
    // frame, so only a frame beyond the MTU that capture began with gets
    // here (the MTU raised since, an aggregate): it is counted as such.
    if (c->serial && hdr->caplen < hdr->len) {
        count_longer_than_slot(c, hdr);
        pio_intake_serve_drop_request(c);
        return;
    }

    intake_stage_t *s = stage_of(c);
    // A replayed frame is never lost, not even to a failed allocation: wait
    // for memory as for room in the queue. A live frame that cannot be
    // copied is dropped and counted like one that meets a full queue.
    void *copy = s != nullptr ? pio_frame_get(c->index, t, (size_t)caplen) : nullptr;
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

        if (s->staged == 0)
            s->first_ts = hdr->ts;
        s->count[t]++;
        s->staged++;
        if (replay)
            note_held_back(s);
        if (s->count[t] == s->batch)
            flush_worker(c, t, true);
        // A frame for a worker that gets few waits no longer than a bound
        // behind the frames of the others: live, in capture time (a live
        // capture call also ends as soon as the ring is empty); in replay, in
        // wall time.
        if (replay)
            replay_keep_hold_bound(c);
        else if (s->staged > 0 && usec_between(s->first_ts, hdr->ts) >= c->flush_us)
            pio_intake_flush(c);
    } else {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
    }

    pio_intake_serve_drop_request(c);
}

