// SPDX-License-Identifier: BSD-3-Clause
// The hand-off from the capture threads to the workers, as every mode uses
// it: the one way into a worker's queue, each capture thread's stage (a
// batch of elements per worker), and the wakes: at once, or through the wake
// chain. What a mode does when a worker has no room (wait or drop), and how
// long it may hold staged frames back, is the mode's own (replay.cpp,
// live_capture.cpp). The rules and the invariant that keeps every replay
// moving are written beside the declarations in pio_workers.h; the sweep and
// the exhaustive model of the tests drive these calls and their predicates.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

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
static bool make_stage(intake_stage_t *s)
{
    const int b = pio_batch_elems();
    s->count = static_cast<int *>(calloc(PIO_MAX_WORKERS, sizeof(int)));
    s->elems = static_cast<pkt_queue_t *>(calloc((size_t)PIO_MAX_WORKERS * (size_t)b, sizeof(pkt_queue_t)));
    if (s->count == nullptr || s->elems == nullptr) {
        free(s->count);
        free(s->elems);
        s->count = nullptr;
        s->elems = nullptr;
        return false;
    }
    s->batch = b;
    return true;
}

bool pio_intake_prepare(pio_capture_t *c) { return c->stage.elems != nullptr || make_stage(&c->stage); }

intake_stage_t *pio_stage_of(pio_capture_t *c) { return pio_intake_prepare(c) ? &c->stage : nullptr; }

int pio_pool_workers(void)
{
    return g_pcap_work_thread_num < PIO_MAX_WORKERS ? g_pcap_work_thread_num : PIO_MAX_WORKERS;
}

int pio_stage_hand_off(pio_capture_t *c, unsigned int t, int from, long wake_at, bool *wake_due)
{
    intake_stage_t *s = &c->stage;
    return pio_hand_off((int)t, pio_stage_elems(s, t) + from, s->count[t] - from, wake_at, wake_due);
}

void pio_stage_hand_off_keep_rest(pio_capture_t *c, unsigned int t)
{
    intake_stage_t *s = &c->stage;
    const int n = s->count[t];
    pkt_queue_t *e = pio_stage_elems(s, t);
    const int in = pio_hand_off((int)t, e, n);
    if (in == 0)
        return;
    // What did not fit stays first in the stage, in order.
    memmove(e, e + in, (size_t)(n - in) * sizeof *e);
    s->count[t] = n - in;
    s->staged -= in;
}

void pio_stage_clear(pio_capture_t *c, unsigned int t)
{
    intake_stage_t *s = &c->stage;
    s->staged -= s->count[t];
    s->count[t] = 0;
}
