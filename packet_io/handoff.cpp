// SPDX-License-Identifier: BSD-3-Clause
// The hand-off from the capture threads to the workers: each capture
// thread's stage (a batch of elements per worker), the flushes that hand a
// worker's batch over under one lock, the replay's hold deadline, the live
// flush bound, and the wakes: at once, held back within the replay's bound,
// or through the wake chain after a read of the block ring. The rules and
// the invariant that keeps every replay moving are written beside the
// declarations in pcap_module.h; the sweep and the exhaustive model of the
// tests drive these calls and their predicates.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pcap_module.h"

constinit int pio_batch_size = 256;
constinit int pio_spin_ns = 20000;
constinit int pio_live_flush_us = 50;
constinit int pio_block_flush_us = 1000;
constinit int pio_replay_wake_elems = 2048;
constinit int pio_replay_hold_us = 500;
constinit int pio_wake_chain_bound_us = 200;

int pio_batch_elems(void)
{
    const int b = pio_batch_size < 1 ? 1 : pio_batch_size > PIO_BATCH_MAX ? PIO_BATCH_MAX : pio_batch_size;
    const long quarter = ((long)g_pcap_buf_queue_num + 1) / 4;
    return quarter < 1 ? 1 : quarter < b ? (int)quarter : b;
}


void pio_replay_pause(void)
{
    // The host ends the process: the workers this waits for have stopped.
    if (pio_process_ending())
        pio_thread_stop_for_end();
    if (g_use_KOVA_sleep_sw)
        KOVA_sleep();
    else
        usleep(1);
}

// Wakes a worker that sleeps: on its condition, or in its poll.
static void signal_worker(pcap_work_thread_t *w)
{
    if (w->wake_fd >= 0) {
        const uint64_t one = 1;
        while (write(w->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return;
    }
    pthread_cond_signal(&w->cond);
}

int pio_hand_off(int t, const pkt_queue_t *elems, int n, long wake_at, bool *wake_due)
{
    pcap_work_thread_t *w = &work_thread_pool[t];
    pthread_mutex_lock(&w->mutex);
    const uint64_t handed = w->handed.load(std::memory_order_relaxed);
    // Acquire pairs with the worker's release-store after its callbacks.
    const long room = pio_hand_off_room(w->hold_limit, handed, w->finished.load(std::memory_order_acquire));
    const int fits = room < n ? (int)room : n;
    int in = 0;
    while (in < fits && KOVA_lqueue_join_tail(w->pkt_queue, &elems[in], PKT_QUEUE_ELEM_LEN) == 0)
        in++;
    if (in > 0)
        // Release pairs with the spinning worker's acquire-load: it then
        // takes the lock and finds these elements.
        w->handed.store(handed + (uint64_t)in, std::memory_order_release);
    // Decided under the lock, where sleeping cannot change: a worker that
    // sleeps holds no element it has not counted as finished.
    const bool wake = pio_hand_off_wakes(w->sleeping, in < n, room - in <= 0,
                                         KOVA_lqueue_get_count(w->pkt_queue), wake_at);
    pthread_mutex_unlock(&w->mutex);
    if (wake_due != nullptr)
        *wake_due = wake;
    else if (wake)
        signal_worker(w);
    return in;
}

// Signals worker i if it sleeps on elements.
static void wake_if_holding(int i)
{
    pcap_work_thread_t *w = &work_thread_pool[i];
    pthread_mutex_lock(&w->mutex);
    const bool wake = w->sleeping && KOVA_lqueue_get_count(w->pkt_queue) > 0;
    pthread_mutex_unlock(&w->mutex);
    if (wake)
        signal_worker(w);
}

void pio_wake_workers_holding_frames(void)
{
    const int count = g_pcap_work_thread_num;
    for (int i = 0; i < count; i++)
        wake_if_holding(i);
}

// ---- the wake chain ------------------------------------------------------------
// Workers whose wake a capture thread handed on, a bit each; when the last
// hand-on found the chain empty (monotonic ns; 0: not known).
namespace {
alignas(64) std::atomic<uint64_t> wake_chain[PIO_WAKE_CHAIN_WORDS];
std::atomic<uint64_t> wake_chain_since{0};
} // namespace

bool pio_wake_chain_pending(uint64_t *since)
{
    for (const auto &word : wake_chain)
        if (word.load(std::memory_order_relaxed) != 0) {
            if (since != nullptr)
                *since = wake_chain_since.load(std::memory_order_relaxed);
            return true;
        }
    return false;
}

void pio_wake_chain_serve(void)
{
    for (int k = 0; k < PIO_WAKE_CHAIN_WORDS; k++) {
        if (wake_chain[k].load(std::memory_order_relaxed) == 0)
            continue;
        uint64_t bits = wake_chain[k].exchange(0, std::memory_order_acq_rel);
        while (bits != 0) {
            const int b = __builtin_ctzll(bits);
            bits &= bits - 1;
            wake_if_holding(64 * k + b);
        }
    }
}

bool pio_wake_chain_due(uint64_t now, uint64_t *wait_ns)
{
    uint64_t since;
    if (!pio_wake_chain_pending(&since))
        return false;
    const uint64_t bound = (uint64_t)pio_wake_chain_bound_us * 1000u;
    if (since == 0 || since > now || now - since >= bound) {
        pio_wake_chain_serve();
        return false;
    }
    if (wait_ns != nullptr)
        *wait_ns = since + bound - now;
    return true;
}

void pio_wake_chain_start(int head, const uint64_t *rest)
{
    bool was_empty = true, any = false;
    for (int k = 0; k < PIO_WAKE_CHAIN_WORDS; k++) {
        if (rest[k] == 0)
            continue;
        any = true;
        // Ordered before the head's signal below: the head, or whoever
        // serves the chain, finds these bits.
        if (wake_chain[k].fetch_or(rest[k], std::memory_order_seq_cst) != 0)
            was_empty = false;
    }
    if (any && was_empty)
        wake_chain_since.store(pio_monotonic_ns(), std::memory_order_relaxed);
    // Signalled with its lock held: a head that is between its look at the
    // chain and its wait either saw the bits or is waiting when this comes.
    pcap_work_thread_t *w = &work_thread_pool[head];
    pthread_mutex_lock(&w->mutex);
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

// ---- the capture threads' stages -------------------------------------------------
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
        pio_replay_pause();
    }
    s->batch = b;
    return true;
}

bool pio_intake_prepare(pio_capture_t *c) { return c->stage.elems != nullptr || make_stage(&c->stage, false); }

// Capture thread c's stage; made at its first frame where start-up did not.
intake_stage_t *pio_stage_of(pio_capture_t *c)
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

static int pool_workers()
{
    return g_pcap_work_thread_num < PIO_MAX_WORKERS ? g_pcap_work_thread_num : PIO_MAX_WORKERS;
}

// Replay, about to pause for room for worker t: every other worker gets what
// fits of its stage, woken at once, and at the first pause of a wait
// (first) every worker asleep on elements is woken, a held-back wake
// included. Without this a worker's frames waited for as long as the slow
// one took to make room.
static void hand_on_others(pio_capture_t *c, unsigned int t, bool first)
{
    intake_stage_t *s = &c->stage;
    const int workers = pool_workers();
    for (int o = 0; o < workers && s->staged > s->count[t]; o++) {
        const int n = s->count[o];
        if ((unsigned int)o == t || n == 0)
            continue;
        pkt_queue_t *e = &s->elems[(size_t)o * (size_t)s->batch];
        const int in = pio_hand_off(o, e, n);
        if (in == 0)
            continue;
        // What did not fit stays first in the stage, in order.
        memmove(e, e + in, (size_t)(n - in) * sizeof *e);
        s->count[o] = n - in;
        s->staged -= in;
    }
    if (first)
        pio_wake_workers_holding_frames();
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
        // frames set. Short of room: the hand-off has woken the worker if it slept,
        // and the others are not left waiting with it.
        for (bool first = true; in < n; first = false) {
            hand_on_others(c, t, first);
            pio_replay_pause();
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
    const int workers = pool_workers();
    // After a read of the block ring most workers have frames and sleep:
    // the first to wake is signalled, the others go in the wake chain.
    const bool chained = c->wake_chain;
    int head = -1;
    uint64_t rest[PIO_WAKE_CHAIN_WORDS] = {};
    for (int t = 0; t < workers && s->staged > 0; t++) {
        bool due = false;
        flush_worker(c, (unsigned int)t, false, chained ? &due : nullptr);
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

void pio_stage_skip(pio_capture_t *c)
{
    if (c->replay)
        replay_keep_hold_bound(c);
}

// Live: a read of the ring that goes on and on (an overloaded link) does not
// keep the wake chain's workers waiting beyond its bound; every few frames
// the capture thread serves a chain that is due.
static void live_keep_chain_bound(intake_stage_t *s)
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

void pio_stage_commit(pio_capture_t *c, unsigned int t, const struct timeval &ts)
{
    intake_stage_t *s = &c->stage;
    if (s->staged == 0)
        s->first_ts = ts;
    s->count[t]++;
    s->staged++;
    if (c->replay)
        note_held_back(s);
    if (s->count[t] == s->batch)
        flush_worker(c, t, true);
    // A frame for a worker that gets few waits no longer than a bound
    // behind the frames of the others: live, in capture time (a live
    // capture call also ends as soon as the ring is empty); in replay, in
    // wall time.
    if (c->replay) {
        replay_keep_hold_bound(c);
    } else {
        if (s->staged > 0 && usec_between(s->first_ts, ts) >= c->flush_us)
            pio_intake_flush(c);
        live_keep_chain_bound(s);
    }
}
