// SPDX-License-Identifier: BSD-3-Clause
// The replay of the capture file "dumpfile": opened by dl_io_init, read to
// its end by one capture thread from dl_io_run on. Every rule that only a
// replay has lives here: no frame is ever lost (where live capture drops for
// a full queue or a missing copy, the replay waits), nothing read waits
// longer than the hold bound, and at the end every worker delivers what it
// was given before the exit callback runs. The file itself is read by
// replay_file.cpp and replay_window.cpp; the shards and the progress report
// have files of their own.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

static constexpr const char DUMPFILE[] = "dumpfile";

bool pio_replay_open(char *errbuf)
{
    if (pio_topology_is_serial(g_pcap_topology_mode)) {
        pio_error("cap_mode is %d, but topology is serial!", g_pcap_cap_mode);
        return false;
    }
    pcap_up_handle = pio_open_dumpfile(DUMPFILE, errbuf);
    if (pcap_up_handle == nullptr) {
        pio_error("Can't open file:'%s', %s", DUMPFILE, errbuf);
        return false;
    }
    dumpfile_name = DUMPFILE;
    pcap_down_handle = nullptr;
    process_bar_prt_init();
    const bool filter_installed = dl_set_filter(pcap_up_handle, g_pcap_cap_filter) == 0;
    pio_replay_window_open(pcap_up_handle, pio_dumpfile_regular_fd(), filter_installed);
    pio_capture_setup(&pio_captures[0], &pio_capture_plans[IO_DIR_UP], IO_DIR_UP, 0, pcap_up_handle);
    pio_capture_threads[IO_DIR_UP] = 1;
    pio_capture_threads[IO_DIR_DOWN] = 0;
    return true;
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

// ---- the hold bound --------------------------------------------------------------
// Something is now held back (staged, or left with a sleeping worker
// unsignalled); it must go out within pio_replay_hold_us.
static void note_held_back(intake_stage_t *s)
{
    if (s->hold_deadline == 0)
        s->hold_deadline = pio_monotonic_ns() + (uint64_t)pio_replay_hold_us * 1000u;
}

// Every few frames, look at the clock; once the hold deadline has passed,
// hand over everything staged and wake every worker that sleeps on
// elements. Frames for a worker that gets few, and wakes held back from a
// sleeping worker, then wait no longer than pio_replay_hold_us whatever the
// frames after them do.
static void keep_hold_bound(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    if (s->hold_deadline == 0 || ++s->frames_since_clock < 16)
        return;
    s->frames_since_clock = 0;
    if (pio_monotonic_ns() >= s->hold_deadline)
        pio_replay_flush(c);
}

void pio_replay_skip(pio_capture_t *c) { keep_hold_bound(c); }

// ---- the lossless hand-off ----------------------------------------------------------
// About to pause for room for worker t: every other worker gets what fits of
// its stage, woken at once, and at the first pause of a wait (first) every
// worker asleep on elements is woken, a held-back wake included. Without
// this a worker's frames waited for as long as the slow one took to make
// room.
static void hand_on_others(pio_capture_t *c, unsigned int t, bool first)
{
    intake_stage_t *s = &c->stage;
    const int workers = pio_pool_workers();
    for (int o = 0; o < workers && s->staged > s->count[t]; o++) {
        if ((unsigned int)o != t && s->count[o] != 0)
            pio_stage_hand_off_keep_rest(c, (unsigned int)o);
    }
    if (first)
        pio_wake_workers_holding_frames();
}

// Hands worker t's staged elements over, all of them, waiting for room. A
// batch handed over in the middle of a capture call (a full batch) wakes a
// sleeping worker only once enough waits for it, or once its frames fill
// half its frame store (beyond that the copies would go to the heap); the
// hold deadline that staging them set bounds how long it may sleep on them.
// Every other hand-off wakes it at once.
static void hand_over(pio_capture_t *c, unsigned int t, bool mid_call)
{
    const int n = c->stage.count[t];
    if (n == 0)
        return;
    const bool defer = mid_call && !pio_frame_store_half_full(c->index, t);
    int in = pio_stage_hand_off(c, t, 0, defer ? (long)pio_replay_wake_elems : 1, nullptr);
    // Short of room: the hand-off has woken the worker if it slept, and the
    // others are not left waiting with it.
    for (bool first = true; in < n; first = false) {
        hand_on_others(c, t, first);
        pio_replay_pause();
        in += pio_stage_hand_off(c, t, in, 1, nullptr);
    }
    pio_stage_clear(c, t);
}

void pio_replay_flush(pio_capture_t *c)
{
    intake_stage_t *s = &c->stage;
    if (s->elems == nullptr)
        return;
    const int workers = pio_pool_workers();
    for (int t = 0; t < workers && s->staged > 0; t++)
        hand_over(c, (unsigned int)t, false);
    // A batch that woke nobody must not wait beyond the capture call (the
    // end of the file, a stream about to wait), nor beyond the hold deadline.
    pio_wake_workers_holding_frames();
    s->hold_deadline = 0;
}

// ---- memory for the copies ------------------------------------------------------------
// Without memory for a frame copy the workers free what they are given, so
// while one holds frames memory will come. Once none has held any for
// PIO_REPLAY_MEMORY_WAIT_NS nothing the back end does will bring it (the
// process is at its memory limit): the replay ends with a failure, every
// frame read before this one delivered, instead of waiting for ever.
static constexpr uint64_t PIO_REPLAY_MEMORY_WAIT_NS = 1000000000u;

static void give_up_without_memory(uint64_t *none_held_since, int caplen)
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

// How long a full ring of a worker is watched for room before the copy
// goes to the heap: a few callbacks' time.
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

// A copy of len bytes for worker t, however long it takes.
static void *copy_for(pio_capture_t *c, unsigned int t, size_t len)
{
    if (void *copy = pio_frame_get_replay(c->index, t, len))
        return copy;
    // A full ring of a busy worker is a worker behind by a moment: it
    // releases a frame every callback. One that does not within the watch
    // (asleep, a long callback) leaves this frame to the heap.
    if (void *copy = wait_for_ring(c, t, len))
        return copy;
    if (void *copy = pio_frame_get(c->index, t, len))
        return copy;
    // The memory may be held by this thread's own stage: hand it over, so
    // that the workers can call the frames back and free them.
    pio_replay_flush(c);
    uint64_t none_held_since = 0;
    for (;;) {
        pio_wake_workers_holding_frames();
        pio_replay_pause();
        if (void *copy = pio_frame_get(c->index, t, len))
            return copy;
        give_up_without_memory(&none_held_since, (int)len);
    }
}

// The stage, made at the first frame where start-up did not: its memory is
// waited for like a frame copy's.
static intake_stage_t *stage_of(pio_capture_t *c)
{
    intake_stage_t *s;
    while ((s = pio_stage_of(c)) == nullptr)
        pio_replay_pause();
    return s;
}

// ---- the per-frame handler ------------------------------------------------------------
void pio_replay_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    pio_capture_t *c = reinterpret_cast<pio_capture_t *>(user);
    pio_count_frame(c);
    process_bar_print((int)hdr->caplen);
    unsigned int t;
    if (pio_replay_shard_count == 1) {
        t = __pcap_dispatch_thread(data, hdr->caplen);
    } else if (!pio_replay_shard_take(data, hdr->caplen, &t)) {
        // Another shard's frame: read and accounted for the progress report,
        // and nothing more.
        keep_hold_bound(c);
        pio_intake_serve_drop_request(c);
        return;
    }
    intake_stage_t *s = stage_of(c);
    void *copy = copy_for(c, t, (size_t)hdr->caplen);
    pio_stage_frame(c, s, t, hdr, data, copy);
    note_held_back(s);
    if (pio_stage_add(s, t, hdr->ts))
        hand_over(c, t, true);
    // A frame for a worker that gets few waits no longer than the hold
    // bound, in wall time, behind the frames of the others.
    keep_hold_bound(c);
    pio_intake_serve_drop_request(c);
}

// ---- the capture thread ---------------------------------------------------------------
// The end of a replay: whatever was read reaches the workers, every worker
// delivers what it was given and stops. At the end of the file the exit
// callback then runs on this thread; a replay that fails part-way ends the
// process instead, once every frame read before the failure is delivered.
static void end_replay(pio_capture_t *c, bool at_end_of_file)
{
    pio_replay_flush(c);
    if (at_end_of_file)
        pio_message(PIO_MSG_AS_IS, "\033[32m[Notice]process dumpfile over!\033[0m\n");
    __pcap_nodify_work_thread(PKT_OP_EXIT);
    if (at_end_of_file)
        wait_all_work_thread();
    else
        pio_wait_workers_exited();
}

// One capture call: the replay's own reader, or libpcap's, reads the file to
// its end (polling 0: one loop; otherwise a dispatch at a time).
static int capture_call(pio_capture_t *c)
{
    u_char *user = reinterpret_cast<u_char *>(c);
    if (pio_replay_window_active())
        return pio_replay_window_loop(c->handle, user);
    if (g_PollingFunNum == 0)
        return pcap_loop(c->handle, -1, pio_replay_frame, user);
    return pcap_dispatch(c->handle, -1, pio_replay_frame, user);
}

void *pio_replay_thread(void *arg)
{
    pio_capture_t *c = static_cast<pio_capture_t *>(arg);
    pthread_setname_np(pthread_self(), "vorn");
    pio_thread_running(PIO_MAX_WORKERS + c->index);
    if (g_PollingFunNum > 0)
        pcap_setnonblock(c->handle, 1, c->errbuf);
    for (;;) {
        const int pcap_ret = capture_call(c);
        // The host ends the process (the file's handle is left: the exit
        // handler may still break its loop).
        if (pio_process_ending())
            pio_thread_stop_for_end();
        // Whatever the call read goes to the workers now.
        pio_replay_flush(c);
        if (pcap_ret > 0)
            continue;
        if (pcap_ret < 0) {
            if (!pio_claim_exit()) {
                pio_wait_for_process_end();
                continue;
            }
            pio_message(PIO_MSG_AS_IS, "pcap err, %s\n", pcap_geterr(c->handle));
            end_replay(c, false);
            pio_exit_failure();
        }
        // Nothing came: the end of the file.
        end_replay(c, true);
        pio_thread_done(PIO_MAX_WORKERS + c->index);
        // Nobody joins it: its resources go with it.
        pthread_detach(pthread_self());
        return nullptr;
    }
}
