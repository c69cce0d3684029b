// SPDX-License-Identifier: BSD-3-Clause
// Private to the back end: the module's shared state, its records and the
// steps that one subsystem calls in another. Never installed.
//
// Each object is defined once, in the file of the subsystem that owns it:
//   control.cpp   settings, callback slots, capture handles, drop counters
//   capture.cpp   dl_io_init, dl_io_run, the capture threads
//   capture_plan.cpp  how each device is read, decided once
//   live_rings.cpp    the live handles, their fanout group, capture's start
//   fanout_program.cpp  the kernel's choice of socket for each frame
//   dumpfile_reader.cpp  the replay's capture file
//   replay_window.cpp  the replay's own reader of a plain pcap file
//   run_to_completion.cpp  live capture read by the workers themselves
//   intake.cpp    the per-frame handler
//   frame_store.cpp  the rings that hold the frame copies
//   dispatch.cpp  the worker choice and its seed
//   handoff.cpp   the stages, the hand-off and the wakes
//   workers.cpp   the pool, its queues, forwarding
//   forward_csum.cpp  checksums completed before a frame is forwarded
//   transmit.cpp  transmit handles and sends
//   segment.cpp   TCP segmentation of oversize frames
//   progress.cpp  the replay progress report
//   env_settings.cpp  the settings read from the environment
//   replay_shard.cpp  a replay's share of the address pairs
#ifndef PACKET_IO_PCAP_MODULE_H
#define PACKET_IO_PCAP_MODULE_H

#include <linux/filter.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "KOVA_list_queue.h"
#include "net/kova_net.h"
#include "packet_io.h"
#include "packet_io_internal.h"
#include "pio_limits.h"
#include "sendpacket.h"

// Marks the library's exported C interface; everything else is hidden.
#define PIO_EXPORT extern "C" __attribute__((visibility("default")))

// PIO_MAX_WORKERS, PIO_FILTER_SIZE, PIO_INLINE_SNAPLEN, PIO_ETH_HDR_LEN and
// PIO_MAX_CAPTURE_THREADS: pio_limits.h, shared with pktio and the benchmarks.
constexpr int PIO_DEV_NAME_SIZE = 32;
constexpr int PIO_SNAPLEN = 16384;
constexpr int PIO_VERSION = 20170120;

inline bool pio_topology_is_serial(int topology) { return (topology & TOPOLOGY_SERIAL_BIT) != 0; }

// ---- settings (control.cpp) -------------------------------------------------
// Written by the setters on the host thread before dl_io_init; the threads
// that read them are created afterwards. The setters refuse changes that the
// running system cannot follow once dl_io_init has succeeded.
extern int g_pcap_cap_mode;
extern int g_pcap_topology_mode;
extern char g_pcap_up_dev_name[PIO_DEV_NAME_SIZE];
extern char g_pcap_down_dev_name[PIO_DEV_NAME_SIZE];
extern char g_pcap_cap_filter[PIO_FILTER_SIZE];
extern int g_pcap_buf_queue_num;
extern int g_pcap_work_thread_num;
// Read at every frame on the capture threads and settable while they run.
extern std::atomic<int> g_pcap_cap_level;
extern const int g_pcap_version_internal;

// Set by a successful dl_io_init; from then on the settings are frozen.
extern std::atomic<bool> pio_initialised;

// ---- callback slots, handles, counters (control.cpp) -------------------------
extern std::atomic<PACKET_IO_CB_T> g_pcap_work_fun;
extern std::atomic<PACKET_IO_EXIT_CB_T> g_pcap_exit_cb_fun;

extern pcap_t *pcap_up_handle;
extern pcap_t *pcap_down_handle;

// One counter per cache line: two capture threads bump them side by side.
struct alignas(64) pio_drop_counter_t {
    std::atomic<int64_t> num;
};
extern pio_drop_counter_t pcap_app_drop_num[PIO_MAX_WORKERS];
// Set by dl_io_get_lib_drop_num, cleared by the next sample: a pending
// request as a debugger sees it. Nothing decides on it: the capture threads
// serve requests by pcap_lib_drop_request_seq below.
extern std::atomic<int> get_pcap_lib_drop_flag;
extern std::atomic<int64_t> pcap_lib_drop_up_num;
extern std::atomic<int64_t> pcap_lib_drop_down_num;
// Counts the host's requests for a library drop sample. Each capture
// direction serves every request once, at its next frame or when a wait
// ends without one: the flag above alone would be cleared by the first
// direction to sample, leaving the other's figure stale.
extern std::atomic<uint32_t> pcap_lib_drop_request_seq;


// ---- messages (control.cpp) ---------------------------------------------------
// The back end's messages all go to standard output.
// A red "[Error]" line: fmt is the text between the prefix and the newline.
void pio_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the process for a failure that leaves it nothing to run on: prints
// fmt as it stands (pio_fatal) or as pio_error does (pio_fatal_error), then
// flushes standard output and exits with EXIT_FAILURE.
[[noreturn]] void pio_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void pio_fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The process ends once, through one thread: the first of the back end's
// threads to end it. Any other that would end it too stops where it is.
[[noreturn]] void pio_exit_failure(void);
// Claims the end of the process for the calling thread: true when it is the
// first to (or already holds it), false when another thread ends it; that
// thread then calls pio_stop_here before it prints anything.
bool pio_claim_exit(void);
// Waits for signals for ever: the process ends on another thread.
[[noreturn]] void pio_stop_here(void);

// ---- the end of the process (process_end.cpp) -----------------------------------
// When the host ends the process with exit(), every worker and capture
// thread lets go of its sockets and rings (all at once) and stops for good,
// before the host's exit handlers run. Registered by dl_io_run.
void pio_stop_at_process_end(void);
// Whether the process is ending: the back end's threads stop where they are.
bool pio_process_ending(void);
// A worker (slot: its index) or capture thread (PIO_MAX_WORKERS + its
// record's index) enters its loop, or leaves it for good (a replay's end).
void pio_thread_running(int slot);
void pio_thread_done(int slot);
// Stops the calling thread for the end of the process, once it has let go
// of what it holds.
[[noreturn]] void pio_thread_stop_for_end(void);
// For a thread that would end the process where another does: waits until
// the end has begun, so that it then lets go of what it holds as the others
// do (stops here after 5 s otherwise).
void pio_wait_for_process_end(void);
// Wakes every worker wherever it sleeps, to see that the process ends.
void pio_wake_workers_for_end(void);

// ---- test seams (control.cpp) -------------------------------------------------
// Every send of the module goes through pio_sendto; tests point it at a
// recorder that can script failures. Nothing else ever changes it.
using pio_sendto_fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
extern pio_sendto_fn pio_sendto;
// libpcap's statistics of a handle; tests give handles figures of their own.
using pio_pcap_stats_fn = int (*)(pcap_t *, struct pcap_stat *);
extern pio_pcap_stats_fn pio_pcap_stats;
// Heap frame copies (where the frame store cannot hold a frame, or is off)
// are allocated and released through these.
using pio_alloc_fn = void *(*)(size_t);
using pio_free_fn = void (*)(void *);
extern pio_alloc_fn pio_frame_alloc;
extern pio_free_fn pio_frame_free;
// ---- the frame store (frame_store.cpp) ------------------------------------------
// Bytes of frame store per capture thread and worker, rounded down to a
// power of two; 0: every copy is a heap block from pio_frame_alloc (tests
// that script allocation set that).
extern long pio_frame_store_bytes;
// A frame copy of len bytes for worker t, made by capture thread cap (its
// index in pio_captures); NULL when no memory can be had.
void *pio_frame_get(unsigned char cap, unsigned int t, size_t len);
// The same for a replay, which watches a full ring for room before it
// copies to the heap: NULL also when worker t's ring is full of frames it
// has not yet released (a heap block at once only where there is no ring).
// A heap copy made on the capture thread and freed on a worker, for each
// frame while a ring is full, cost 8 workers with a 1 us callback a third
// of the capture thread's time.
void *pio_frame_get_replay(unsigned char cap, unsigned int t, size_t len);
// Worker t is done with a frame of capture thread cap and len bytes (the
// length it was got with). A worker releases the frames of one capture
// thread in the order they were made.
void pio_frame_release(unsigned char cap, unsigned int t, void *frame, size_t len);
// Whether worker t's ring of capture thread cap holds frames over half its
// size (for that thread only): its worker should be awake to free it.
bool pio_frame_store_half_full(unsigned char cap, unsigned int t);
// The capture thread gives back a frame it made but could not hand over (a
// live drop); only its newest frames for that worker are given back.
void pio_frame_unget(unsigned char cap, unsigned int t, void *frame, size_t len);

// ---- worker pool (workers.cpp) ------------------------------------------------
enum { PKT_OP_DATA = 1, PKT_OP_EXIT = 2, PKT_OP_IDLE = 3 };
enum { WORK_STATUS_RUNNING = 1, WORK_STATUS_EXITED = 2 };

// One queue element, copied by value into and out of the host queue.
struct pkt_queue_t {
    raw_pkt_t raw_pkt;
    unsigned char route_dir; // io_dir_t
    char op_flag;            // PKT_OP_*
    unsigned char capture;   // the capture thread that made the frame's copy (its frame-store row)
};
static_assert(sizeof(pkt_queue_t) == 72, "a queue element is 72 bytes");
static_assert(offsetof(pkt_queue_t, route_dir) == 64);
static_assert(offsetof(pkt_queue_t, op_flag) == 65);
static_assert(offsetof(pkt_queue_t, capture) == 66);
constexpr int PKT_QUEUE_ELEM_LEN = sizeof(pkt_queue_t);

// One worker; each record on its own cache lines so that the capture thread
// appending to one worker does not disturb its neighbours.
struct alignas(64) pcap_work_thread_t {
    pthread_t work_tid;
    short thread_num;
    // Release-stored by the worker when it has cleared its context; the
    // acquire-load in wait_all_work_thread pairs with it.
    std::atomic<short> op_status;
    int sd_raw_eth;
    struct sockaddr sock_addr_up;
    struct sockaddr sock_addr_down;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    KOVA_lqueue_head pkt_queue;
    // The most elements handed to this worker and not yet finished (queued,
    // or taken and not yet called back): its queue's capacity, the depth plus
    // one, and the element it calls back, as when it took one at a time.
    long hold_limit;
    // Guarded by mutex: set by the worker just before it blocks on cond and
    // cleared when it wakes. A producer reads it under the same mutex and
    // signals only when it is set, so a busy or spinning worker costs the
    // producer no system call. A worker sleeps only on an empty queue and
    // after it has counted every element it took as finished.
    bool sleeping;
    // Elements handed to this worker so far. Bumped by producers under the
    // mutex; a worker whose queue ran empty watches it without the lock
    // (acquire, pairing with the producer's release) to see new work before
    // it decides to sleep. Its own line: the worker spins on it.
    alignas(64) std::atomic<uint64_t> handed;
    // Elements this worker has taken and called back (or run, for control
    // elements). Release-stored by the worker after each batch; a producer's
    // acquire-load under the mutex pairs with it. handed - finished is what
    // waits for the worker in its queue or in its hands.
    alignas(64) std::atomic<uint64_t> finished;
    // The CPUs this worker may run on once the host has bound it (its own
    // look after bind_thread_to_cpuid); valid once placed is 1, release-
    // stored by the worker (-1: it could not look).
    cpu_set_t cpus;
    std::atomic<int> placed;
    // Run to completion: the worker sleeps in poll on its sockets and this
    // eventfd, which a producer writes where it would signal cond; -1 else.
    int wake_fd;
};
static_assert(sizeof(short) == 2 && sizeof(std::atomic<short>) == 2);
static_assert(sizeof(struct sockaddr) == 16);

extern pcap_work_thread_t work_thread_pool[PIO_MAX_WORKERS];

// A hint to the core that this is a spin loop; no sleep, no yield.
inline void pio_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The monotonic clock in nanoseconds.
inline uint64_t pio_monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// How long a thread that ran out of work watches for more before it sleeps:
// a watch costs the CPU it lasts, a sleep a wake-up (a system call on each
// side and the scheduler, some microseconds), so a watch pays only when the
// next arrival is nearer than the watch is long. The thread learns the gap
// to the next arrival from the gaps it sees, watching or sleeping (a sleep's
// gap includes the wake-up, which leans the estimate towards sleeping), and
// watches only while that gap is below limit_ns: a quiet or slow stream costs
// a wake-up per arrival, a fast one no system call.
struct pio_watch_t {
    static constexpr uint64_t GAP_UNKNOWN = UINT64_MAX / 8; // far beyond any limit, and 3 * it + a gap fits
    uint64_t limit_ns = 0;
    uint64_t gap_ns = GAP_UNKNOWN; // nothing seen yet: sleep

    // How long to watch now; 0: sleep at once.
    uint64_t budget_ns() const
    {
        if (gap_ns >= limit_ns)
            return 0;
        const uint64_t b = 2 * gap_ns + 2000;
        return b < limit_ns ? b : limit_ns;
    }
    // The next arrival came gap ns after the thread ran out of work.
    void arrived_after(uint64_t gap)
    {
        const uint64_t g = gap < GAP_UNKNOWN ? gap : GAP_UNKNOWN;
        gap_ns = gap_ns >= GAP_UNKNOWN ? g : (3 * gap_ns + g) / 4;
    }
};

// ---- the hand-off (handoff.cpp) ------------------------------------------------
// A capture thread stages each frame for its worker and hands a worker's
// staged frames over together, under one lock; a worker takes what its queue
// holds, a batch at a time, under one lock.
//
// The invariant that keeps every replay moving: whenever a capture thread is
// about to wait for room for a worker (or, live, drop for want of it), that
// worker is awake or has been signalled. In a replay, so is every other worker
// that holds elements: before each pause of the wait the capture thread hands
// the others what fits of their stages (woken at once), and at the first
// pause wakes every worker asleep on elements, so that a slow worker holds
// back no frame but its own. A replay of a file may leave
// elements with a sleeping worker without a signal (a signal costs the
// producer a system call and the worker's CPU an interrupt), but never longer
// than pio_replay_hold_us: the capture thread then wakes it, and it wakes
// every worker that holds elements when a capture call ends or the read of a
// stream is about to wait. Live, after a read of the block ring, a sleeping
// worker may be left to the wake chain (below): a worker or, after
// pio_wake_chain_bound_us, the capture thread signals it.
//
// What waits for one worker (staged, queued, taken and not yet called back)
// never exceeds its hold limit (the queue depth plus two) plus one batch per
// capture thread (two in topology 4114, each with a stage of its own).
//
// Chosen by measurement (bench/run); tests and benchmarks may change them
// before the pool is created, nothing else does.
// Elements a capture thread stages per worker before it hands them over, and
// the most a worker takes under one lock: see pio_batch_elems.
constexpr int PIO_BATCH_MAX = 256;
extern int pio_batch_size;
// The longest a worker whose queue ran empty after a batch of frames watches
// it before it blocks on its condition, in nanoseconds (0: block at once);
// it watches only while its frames come closer together (pio_watch_t).
extern int pio_spin_ns;
// Live capture: no staged frame waits longer than this for its hand-off,
// in microseconds of capture time, in immediate mode (pio_live_flush_us) and
// from the kernel's block ring (pio_block_flush_us). A block ring hands a
// block of frames over at once, up to its timeout late already: handing
// them on in slices of 50 us of capture time would only wake the workers
// for a few frames each.
extern int pio_live_flush_us;
extern int pio_block_flush_us;
// Replay of a file: a worker asleep on an empty queue is woken once this
// many elements wait for it, or its queue is full, its frame store half full,
// a capture call ends, or the oldest element held back from it is
// pio_replay_hold_us old.
extern int pio_replay_wake_elems;
// Replay: the longest a frame read from the input stays staged, or stays in
// the queue of a worker that sleeps unsignalled, in microseconds.
extern int pio_replay_hold_us;

// Elements per batch: pio_batch_size within 1..PIO_BATCH_MAX, and at most a
// quarter of the queue's capacity (at least 1), so that a full batch in the stage and
// a full queue together stay close to the queue depth, and a worker's batch
// leaves its producer room to go on. Fixed once the pool exists.
int pio_batch_elems(void);

// How many elements may go to a worker now: its hold limit less what it
// holds (handed - finished).
inline long pio_hand_off_room(long hold_limit, uint64_t handed, uint64_t finished)
{
    const uint64_t held = handed - finished;
    return held >= (uint64_t)hold_limit ? 0 : hold_limit - (long)held;
}

// After a hand-off: whether the producer signals the worker. short_of_room:
// not every element went in (the producer waits or drops next); full: the
// worker holds its hold limit; queued: what its queue holds now; wake_at: the
// queued count at which a held-back wake is due (1: wake at once).
inline bool pio_hand_off_wakes(bool sleeping, bool short_of_room, bool full, long queued, long wake_at)
{
    return sleeping && queued > 0 && (short_of_room || full || wake_at <= 1 || queued >= wake_at);
}

// The one way into a worker's queue, for data and control elements alike:
// appends elems[0..n) in order under the worker's lock, stopping at the
// worker's hold limit or the first element that the queue refuses, and wakes
// the worker (after the unlock) as pio_hand_off_wakes says. Returns how many
// were appended.
// With wake_due given, the wake is not made but said there.
int pio_hand_off(int t, const pkt_queue_t *elems, int n, long wake_at = 1, bool *wake_due = nullptr);
// Wakes every sleeping worker whose queue holds elements.
void pio_wake_workers_holding_frames(void);
// Whether a worker holds elements it has not finished (on the producer's
// thread: what it handed over is current).
bool pio_workers_hold_elements(void);

// The wake chain. A wake costs its maker a system call and, where the
// worker's CPU idles, an interrupt to it: on a virtual machine about 8 us,
// which after a read of the block ring, once per worker, was the capture
// thread's largest cost. So the capture thread that has several workers to
// wake signals one, the head, and hands the others on in the chain; a worker
// serves the chain (wakes each worker in it that sleeps on elements) whenever
// it takes a batch and before it sleeps, so the head does it first thing. A
// capture thread serves what is still in the chain after pio_wake_chain_bound_us
// itself, and waits for frames no longer than that while the chain is not
// empty: a head that is slow in a callback delays the others by that at most.
extern int pio_wake_chain_bound_us;
// The chain's bits: a word of 64 workers each.
constexpr int PIO_WAKE_CHAIN_WORDS = (PIO_MAX_WORKERS + 63) / 64;
// Signals worker head (which sleeps on elements) and hands on the workers
// whose bits are set in rest[PIO_WAKE_CHAIN_WORDS].
void pio_wake_chain_start(int head, const uint64_t *rest);
// Whether the chain holds workers; *since, where given: when it last became
// non-empty (monotonic ns, 0 when not known).
bool pio_wake_chain_pending(uint64_t *since = nullptr);
// Takes every worker out of the chain, signalling each that sleeps on elements.
void pio_wake_chain_serve(void);
// For a capture thread at time now (monotonic ns): serves the chain if it
// has waited pio_wake_chain_bound_us; otherwise, while it holds workers,
// true with *wait_ns (where given) set to how much longer it may wait.
bool pio_wake_chain_due(uint64_t now, uint64_t *wait_ns = nullptr);

// Current-packet slots: written by each worker before its callback, read by
// transmit calls made from inside that callback on the same thread. One
// cache line per worker: as packed arrays, eight workers wrote one line at
// every frame, and every locked instruction after it (the host's counters)
// waited for that line to come back.
struct alignas(64) pio_current_pkt_t {
    kova_ethernet_hdr *hdr;
    unsigned char route_dir;
};
extern pio_current_pkt_t pio_current_pkt[PIO_MAX_WORKERS];

// Sets up worker i's record (lock pair, counters, hold limit) and creates its
// queue for the queue depth setting; false when the queue cannot hold an
// element. pcap_create_work_thread does it for each worker; tests that feed
// queues without workers use it alone.
// Completes in place the TCP or UDP checksum of a frame that a sending stack
// left for its device to finish (the field holds the pseudo-header sum of
// the frame's own addresses, protocol and length, and does not verify);
// true when it did. Every other frame is left as it is. IPv4 and IPv6,
// behind up to two VLAN tags.
bool pio_forward_csum_complete(unsigned char *frame, size_t len);

bool pio_worker_queue_init(int i);
// Worker w, stopped for good, lets go of its packet socket (the descriptor
// then reads /dev/null): the kernel frees it now, beside the others.
void pio_worker_let_go_of_socket(pcap_work_thread_t *w);
int pcap_create_work_thread(void);
void *__pcap_work_thread(void *arg);
// The worker's steps that run to completion shares: take up to max elements
// (blocking on an empty queue with block), run one element (a data element's
// callback and forward, its frame released; an idle or exit element), call
// the callback on a frame that the worker itself read (no release), and
// publish the count of elements finished.
int pio_worker_take(pcap_work_thread_t *w, pkt_queue_t *out, int max, bool block, uint64_t *seen, bool *more);
void pio_worker_run(int index, pkt_queue_t *elem);
void pio_worker_call_back(int index, raw_pkt_t *pkt, unsigned char dir);
void __pcap_nodify_work_thread(char op_flag);
// The same for the workers first, first + step, ...: those that one of a
// device's step capture threads feeds.
void pio_notify_workers(char op_flag, int first, int step);
// Returns once every worker has stopped (delivered what was queued before
// its exit element and cleared its context); what they did is then visible.
void pio_wait_workers_exited(void);
void wait_all_work_thread(void);
// The union of the CPUs the workers are bound to, once each has been placed
// (waiting up to wait_ns for that); false when one could not be looked at or
// was not placed in time.
bool pio_workers_cpus(cpu_set_t *out, uint64_t wait_ns);
// The CPUs for the capture threads: those of the calling thread that no
// worker is bound to, when at least one for each of n capture threads
// remains; otherwise false (the capture threads keep the caller's). A capture
// thread that shares a CPU with a worker is pushed off it by every wake of
// that worker, moves, and wakes up late on a CPU that had gone idle.
bool pio_capture_cpus(const cpu_set_t *caller, const cpu_set_t *workers, int n, cpu_set_t *out);

// ---- dispatch (dispatch.cpp) --------------------------------------------------
extern uint32_t dispatch_thread_rnd_num;
uint32_t __rol32(uint32_t word, uint32_t shift);
uint32_t pcap_dispatch_hash(uint32_t a, uint32_t b, uint32_t c);
// The worker for a frame of caplen captured bytes; never reads beyond them.
unsigned int __pcap_dispatch_thread(const unsigned char *data, uint32_t caplen);
// The frame's dispatch value (the mix, before it is taken modulo the
// workers) in *h; false for a frame that goes to worker 0 without one (no
// IP header, or its addresses not captured).
bool pio_dispatch_value(const unsigned char *data, uint32_t caplen, uint32_t *h);

// ---- replay shards (replay_shard.cpp) ------------------------------------------
// PACKET_IO_REPLAY_SHARD=p/M: this process delivers only the frames of shard
// p of M (replay_shard.h); 1: the whole file.
extern int pio_replay_shard_count;
extern int pio_replay_shard_index;
// Frames this process read and left to other shards (relaxed; the capture
// thread alone writes it).
extern std::atomic<uint64_t> pio_replay_other_shard_frames;
// Takes the shard from the environment's setting for a replay (dl_io_init,
// after pio_env_load); false after an "[Error]" line when it is set for
// live capture.
bool pio_replay_shard_setup(bool replay);
// The worker of a replayed frame of this shard in *t; false (counted) for a
// frame of another shard.
bool pio_replay_shard_take(const unsigned char *data, uint32_t caplen, unsigned int *t);

// ---- the fanout program (fanout_program.cpp) -------------------------------------
// Writes into out (room for cap instructions) the classic BPF program that
// gives each frame of a device the socket sockets of its group that the
// dispatcher's choice asks for: its worker (with this seed and worker count)
// modulo sockets, for every frame whose IP header the reference locator
// finds; socket 0 for the rest. With workers and sockets 0 it returns the
// mix itself, for the kernel to take modulo the group's members (a group
// shared by several processes), or, with members > 0, the mix modulo
// members: frames then reach only the group's first members, those that
// were ready when it was set (a shared group's join). The number of
// instructions, or -1.
constexpr int PIO_FANOUT_MAX_INSNS = 1024;
int pio_fanout_program(struct sock_filter *out, int cap, uint32_t seed, int workers, int sockets, int members = 0);

// ---- the capture plan (capture_plan.cpp) -----------------------------------------
// The read timeout of a live handle, in milliseconds.
constexpr int PIO_READ_TIMEOUT_MS = 1;
// Kernel ring per live device, in all (its capture sockets share it).
constexpr long PIO_LIVE_RING_BUDGET = 128L << 20;

enum pio_plan_mode_t : unsigned char { PIO_PLAN_REPLAY, PIO_PLAN_BLOCK_RING, PIO_PLAN_IMMEDIATE };

// How one device (or the replay's file) is read, made once by dl_io_init and
// only read afterwards.
struct pio_capture_plan_t {
    bool made;
    pio_plan_mode_t mode;
    bool serial;     // in-line: whole frames only, each forwarded
    int snaplen;     // live: the handles' snapshot
    int sockets;     // live: capture sockets, a capture thread each
    long ring_bytes; // live: the ring each socket asks for at first
    int flush_us;    // live: the longest a staged frame waits for its hand-off
    bool wake_chain; // after a read, workers are woken through the wake chain
    // Live: each worker reads its own socket of each device and calls back
    // on the frame in the ring (no capture threads).
    bool run_to_completion;
    int fanout_group; // a fanout group to share with other processes; 0: one of our own
};
// By direction: the up device (or the file), the down device.
extern pio_capture_plan_t pio_capture_plans[2];
// The plan of a live device; false after an "[Error]" line.
bool pio_plan_live_device(unsigned char dir, const char *dev);
void pio_plan_replay(void);
// What the settings alone decide (mode, serial, flush bound, wake policy).
void pio_plan_from_settings(pio_capture_plan_t *p);
// Where the capture threads run: the caller's CPUs less the workers' where
// enough remain (pio_capture_cpus); nullptr: the caller's, unchanged. The
// workers are placed by now, bar a starved machine; a second is its bound.
const cpu_set_t *pio_plan_capture_cpus(cpu_set_t *out, int threads);

// ---- the live rings (live_rings.cpp) ----------------------------------------------
// Opens the capture handles of direction dir's device as its plan says,
// taking nothing until capture starts; false after an "[Error]" line.
bool pio_open_live_direction(unsigned char dir, const char *dev, char *errbuf);
void pio_close_live_direction(unsigned char dir);
// Capture starts on every live device at once.
bool pio_start_live_devices(void);
// Whether the device of a live handle has gone (its socket unbound).
bool pio_live_device_gone(pcap_t *handle);
// How often a capture loop looks whether its device has gone: a deleted
// device ends the capture well within a second.
constexpr uint64_t PIO_DEVICE_CHECK_NS = 200000000u;
// True (and the next check set) once *next has passed.
bool pio_device_check_due(uint64_t now, uint64_t *next);
// The device of direction dir has gone: says so as a capture error and ends
// the process with status 1; where another thread ends it, returns once the
// end has begun (the caller then stops as at any end).
void pio_end_capture_device_gone(unsigned char dir);

// ---- the replay's file (dumpfile_reader.cpp) ---------------------------------------
pcap_t *pio_open_dumpfile(const char *name, char *errbuf);
// The descriptor of the capture file opened last, when it is a regular
// file (-1 for a stream); its position is the reader's to move.
int pio_dumpfile_regular_fd(void);

// ---- the replay's own reader (replay_window.cpp) ------------------------------------
// Where the capture file is a plain pcap file of Ethernet frames, the replay
// reads its records itself, a large window of the file at a time, instead
// of through libpcap's per-record reads; anything else it hands to libpcap.
// Made by dl_io_init after the filter (filter_installed: dl_set_filter put
// the filter setting on handle); false: libpcap reads the whole file.
bool pio_replay_window_open(pcap_t *handle, int fd, bool filter_installed);
// Whether pio_replay_window_open may open the reader (tests and benchmarks
// turn it off to compare with libpcap's reads).
extern bool pio_replay_window_on;
// The replay's capture call while its own reader is open: the intake runs
// on each record; 0 at the end of the file, negative after a read error
// (pcap_geterr(handle) says which), as pcap_loop.
int pio_replay_window_loop(pcap_t *handle, u_char *user);
bool pio_replay_window_active(void);

// ---- capture threads (capture.cpp) ---------------------------------------------
// Capture threads per live device: its handles join one fanout group, whose
// program keeps both directions of every address pair on one of them.
constexpr int PIO_MAX_CAPTURES = 2 * PIO_MAX_CAPTURE_THREADS;

// What one capture thread has staged for the workers: up to a batch of
// elements per worker, handed over together. Only its capture thread touches it.
struct intake_stage_t {
    int batch;                  // elements per worker, fixed when it is made
    int staged;                 // staged elements over all workers
    struct timeval first_ts;    // capture time of the first element staged since the last flush
    int *count;                 // per worker
    pkt_queue_t *elems;         // worker t's elements at [t * batch, t * batch + count[t])
    // Replay: the wall-clock deadline (monotonic ns) by which whatever is
    // staged, or was handed to a sleeping worker without a signal, must be
    // handed over and woken for; 0 while nothing is held back.
    uint64_t hold_deadline;
    unsigned frames_since_clock; // frames since the clock was last read
    int chain_head;              // the worker it last signalled to head a wake chain
};

// One capture thread: its handle and everything its per-frame steps need,
// set once before it starts; afterwards only that thread writes it.
struct alignas(64) pio_capture_t {
    // First: libpcap hands the intake this record's address as its user
    // argument, which then also reads as a pointer to the direction byte.
    unsigned char route_dir;
    unsigned char index;    // 2 * k + route_dir for the k-th thread of a device
    bool ready;             // the facts below are set
    bool replay;            // reads the capture file
    bool serial;            // in-line: whole frames only, each forwarded
    bool first_handle;      // its device's first: its drop figure holds the device's own drops
    bool immediate;         // a slot per frame; otherwise the kernel's block ring
    bool wake_chain;        // wakes its workers through the wake chain
    int flush_us;           // live: pio_live_flush_us or pio_block_flush_us, as the ring is
    pcap_t *handle;
    pthread_t tid;
    intake_stage_t stage;
    uint32_t drop_requests_served; // the last request for a drop sample it served
    // When it last sampled (the coarse monotonic clock, ns): a sample
    // reopens the device's counter files, so a handle samples at most every
    // pio_drop_sample_ns.
    uint64_t drop_sampled_ns;
    // Frames its handle delivered (relaxed; read only to see how a fanout
    // group spreads them).
    std::atomic<uint64_t> frames;
    // Run to completion: frames it read for another worker (relaxed).
    std::atomic<uint64_t> strays;
    // Its handle's part of the direction's drop figure at its last sample
    // (32-bit as libpcap counts): what its ring dropped, and for a device's
    // first handle the device's own drops too. Written and summed under the
    // direction's lock (intake.cpp).
    std::atomic<int64_t> lib_drops;
    char errbuf[PCAP_ERRBUF_SIZE];
};
extern pio_capture_t pio_captures[PIO_MAX_CAPTURES];
// Run to completion: the sockets of each device, one per worker (the worker
// reads it); their frame copies (strays for other workers) come from the heap.
extern pio_capture_t pio_rtc_readers[2][PIO_MAX_WORKERS];
constexpr unsigned char PIO_NO_STORE_ROW = 0xff;
// Run to completion: worker index's own loop, reading its sockets and
// serving its queue for good.
[[noreturn]] void pio_rtc_worker(int index);
bool pio_rtc_active(void);
// dl_io_run: the workers that read their own sockets start reading.
void pio_rtc_start_reading(void);
// Capture threads of each direction (of its device), fixed by dl_io_init
// (1 before it): thread k of direction d is pio_captures[2 * k + d].
extern int pio_capture_threads[2];

// Fills the record of the k-th capture thread of direction dir from the
// settings, for handle.
void pio_capture_setup(pio_capture_t *c, unsigned char dir, int k, pcap_t *handle);

// The record of the capture thread whose libpcap user argument this is: a
// record's own address or, where tests feed the intake by hand, a direction
// byte, taken as the first thread of that direction and set up afresh from
// the settings as they are now.
inline pio_capture_t *pio_capture_of(const u_char *user)
{
    const uintptr_t p = (uintptr_t)user, base = (uintptr_t)pio_captures;
    if (p >= base && p < base + sizeof pio_captures)
        return &pio_captures[(p - base) / sizeof(pio_capture_t)];
    const unsigned char dir = *user == IO_DIR_UP ? IO_DIR_UP : IO_DIR_DOWN;
    pio_capture_t *c = &pio_captures[dir];
    pio_capture_setup(c, dir, 0, dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle);
    return c;
}

int dl_set_filter(pcap_t *handle, const char *filter_str);
void *pcap_io_thread(void *arg);

// ---- the stage (handoff.cpp) -----------------------------------------------------
// Capture thread c's stage; made at its first frame where start-up did not
// (NULL: no memory, live).
intake_stage_t *pio_stage_of(pio_capture_t *c);
// Worker t's element at the end of c's stage has been filled (a frame
// captured at ts): it is staged, and what the bounds ask for is handed over.
void pio_stage_commit(pio_capture_t *c, unsigned int t, const struct timeval &ts);
// A replayed frame that capture thread c read and stages for nobody (another
// shard's, or one the filter refused): a long run of them keeps the hold
// bound of what is staged all the same.
void pio_stage_skip(pio_capture_t *c);
// The replay's pause while it waits for room or memory.
void pio_replay_pause(void);

// ---- intake (intake.cpp) -------------------------------------------------------
int pcap_raw_pkt_check(const struct pcap_pkthdr *hdr);
// In-line frames longer than their capture slot, per direction: counted
// (not as drops of a full queue), never forwarded.
extern std::atomic<uint64_t> pio_longer_than_slot[2];
// Why a frame longer than its slot was not read whole (whole_frames.cpp).
enum pio_whole_result_t { PIO_WHOLE_READ, PIO_WHOLE_NO_COPY, PIO_WHOLE_TOO_LONG };
// Counts an in-line frame of capture thread (or reader) c for worker t that
// is longer than its slot and could not be read whole, in the direction's
// figure and in worker t's drop figure (the host's count of what it was not
// given); the first of a direction says so, and why, once.
void pio_count_longer_than_slot(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr *hdr,
                                pio_whole_result_t why);
void __pcap_pkt_handle(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data);
// Makes capture thread c's stage (a batch per worker) once the pool exists,
// so that its frames allocate nothing; false without memory for it.
bool pio_intake_prepare(pio_capture_t *c);
// Hands every frame that capture thread c has staged to its worker: waiting
// for room in replay, dropping and counting what does not fit in live
// capture; in replay it then wakes every sleeping worker that holds elements.
// The capture thread calls it whenever a capture call returns, so nothing
// staged waits behind an idle or exit element, and before the read of a
// stream waits.
void pio_intake_flush(pio_capture_t *c);
// The same for the first capture thread of direction dir.
inline void pio_intake_flush(unsigned char dir) { pio_intake_flush(pio_capture_of(&dir)); }
// Samples libpcap's drop figure for capture thread c if the host asked for
// it since c last did: the intake does so at the next frame, the capture
// thread when a wait ends without one, so that the figure is current on a
// quiet link too, for each handle.
void pio_intake_serve_drop_request(pio_capture_t *c);
// The shortest time between two drop samples of one handle (200 ms): a host
// that asks every few milliseconds gets a figure at most this old. Tests may
// change it; nothing else does.
extern uint64_t pio_drop_sample_ns;

// ---- transmission (transmit.cpp, segment.cpp) ---------------------------------
struct pcap_send_handle {
    int raw_eth_fd;
    int thread_num;
    struct sockaddr saddr_up;
    struct sockaddr saddr_down;
    unsigned char pcap_send_buf[2048];
};
int sendpacket_tcp_offload(char *raw_data, int raw_datalen, int fd, const struct sockaddr *sa);
// Whether a device name fits a packet-socket address whole (13 characters).
bool pio_dev_name_fits(const char *name);
// The packet-socket address of a device, zero-filled behind its name, with
// the given family (the kernel does not read it: send handles set AF_INET,
// the workers' forwarding addresses leave it 0); false, and an address
// naming no device, when the name does not fit.
bool pio_dev_addr(struct sockaddr *sa, const char *name, sa_family_t family);
// A packet socket for sending (AF_INET, SOCK_PACKET, all protocols). It is
// never read: a filter that accepts nothing keeps the kernel from queueing
// frames on it, and it is bound to the loopback device so that it does not
// tap the traffic of the others. -1 with errno on failure.
int pio_open_send_socket(void);
// One send of len bytes to the device that sa names, repeated at once while
// the socket answers EAGAIN or EINTR: the bytes sent, or -1.
int pio_send_retrying(int fd, const void *data, int len, const struct sockaddr *sa);
// The socket options the back end adds for speed. pio_sockopt_result takes
// the result of setting one (with errno): a refusal other than ENOPROTOOPT
// (an old kernel) is reported once per process.
enum pio_sockopt_t { PIO_SOCKOPT_REJECT_ALL, PIO_SOCKOPT_BIND_LO, PIO_SOCKOPT_IGNORE_OUTGOING, PIO_SOCKOPT_COUNT };
void pio_sockopt_result(int rc, pio_sockopt_t which);

// ---- forwarding in bursts (forward_burst.cpp) -----------------------------------
// The workers' own forwarding: what the callbacks of one read accept leaves
// in one sendmmsg per outgoing device, through sockets bound by index.
// Tests point the seam at a recorder that can script failures.
using pio_sendmmsg_fn = int (*)(int, struct mmsghdr *, unsigned int, int);
extern pio_sendmmsg_fn pio_sendmmsg;
// Worker index's thread says so once it runs (its own record; no
// thread-local storage: a loaded library allocates it at first use, and a
// host of the interface alone cannot provide its wrappers), and whether the
// frames it forwards stay where they are until its burst is sent (its queue's
// copies, released after the flush) or must be copied (ring slots).
void pio_burst_worker_starts(int index, bool frames_stay);
// Whether the calling thread is worker index's; whether its frames stay.
bool pio_burst_mine(int index);
bool pio_burst_frames_stay(int index);
// Adds an accepted frame of worker index to its burst: checksums left to the
// device completed, (4370) the addresses rewritten; a frame longer than the
// outgoing device's MTU goes at once, a TCP aggregate cut by the kernel, or
// is counted as not sent.
void pio_burst_forward(int index, unsigned char *frame, int len, unsigned char dir, bool frame_stays);
// Sends what worker index's burst holds; the worker calls it when the
// callbacks of a read are done, and before any send of the host's own.
void pio_burst_flush(int index);
// The same for the calling thread's worker, if it is one (hint: the index
// the host passed, looked at first).
void pio_burst_flush_mine(int hint);
// On worker index's thread, stopped for good: its burst sockets go (as
// pio_worker_let_go_of_socket's).
void pio_burst_let_go(int index);
// Accepted frames of worker index and captured direction dir that could not
// be sent (the send failed, or no device carries them), with the last error.
uint64_t pio_forward_failed(int index, int dir, int *last_errno);
// Worker index's socket towards outgoing device out (0 up, 1 down); -1 when
// it has none (yet).
int pio_forward_socket(int index, int out);
enum pio_gso_verdict_t { PIO_GSO_CUT, PIO_GSO_NOT_TCP, PIO_GSO_UNSUPPORTED };
struct pio_gso_plan_t {
    pio_gso_verdict_t verdict;
    size_t len; // the bytes to send: the frame up to the end of its datagram
};
// The virtio-net header a packet socket with PACKET_VNET_HDR reads before
// every frame it sends (little-endian fields, as the kernel takes them).
struct pio_vnet_hdr_t {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;     // Ethernet, IP and TCP headers
    uint16_t gso_size;    // payload bytes per segment
    uint16_t csum_start;  // where the checksum's sum starts
    uint16_t csum_offset; // the field, from csum_start
};
static_assert(sizeof(pio_vnet_hdr_t) == 10);
constexpr uint8_t PIO_VNET_NEEDS_CSUM = 1;
constexpr uint8_t PIO_VNET_GSO_TCPV4 = 1, PIO_VNET_GSO_TCPV6 = 4, PIO_VNET_GSO_ECN = 0x80;
// How the kernel is to cut a TCP aggregate (IPv4, or IPv6 without extension
// headers) for a device of this MTU: the header in *vh, and the checksum
// field set to the pseudo-header sum the segmentation finishes.
pio_gso_plan_t pio_gso_plan(unsigned char *frame, size_t len, int mtu, pio_vnet_hdr_t *vh);

// ---- whole frames (whole_frames.cpp) ----------------------------------------------
// The longest frame read whole; longer ones are counted as cut.
constexpr int PIO_WHOLE_FRAME_MAX = 262144;
// Asks the kernel to queue a whole copy of each frame longer than its slot on
// the socket's receive queue, for a socket of direction dir; false where the
// ring cannot (a block ring): the direction's long frames are then counted
// as such, and said to be.
bool pio_whole_frames_enable(int fd, unsigned char dir);
bool pio_whole_frames_refused(unsigned char dir);
// The whole frame of which the ring slot holds the first hdr->caplen bytes:
// PIO_WHOLE_READ with *whole (valid until this thread's next call) and its
// header, or why not.
pio_whole_result_t pio_whole_frame(pio_capture_t *c, const struct pcap_pkthdr *hdr, const u_char *data,
                                   struct pcap_pkthdr *whole_hdr, const u_char **whole);
// Frames read whole, per direction.
extern std::atomic<uint64_t> pio_whole_frames[2];

// ---- settings from the environment (env_settings.cpp) ---------------------------
// The host's choices that the interface has no setting for, a table row
// each (packet_io.h documents the values they take):
//   PACKET_IO_IMMEDIATE        a switch: 1, on, true, yes / 0, off, false, no
//   PACKET_IO_CAPTURE_THREADS  a number from 1 to PIO_MAX_CAPTURE_THREADS
//   PACKET_IO_RUN_TO_COMPLETION  a switch
//   PACKET_IO_FANOUT_GROUP     a fanout group's id, 1 to 65535
//   PACKET_IO_REPLAY_SHARD     p/M (replay_shard.h), kept as pio_shard_pack
enum pio_env_id {
    PIO_ENV_IMMEDIATE,
    PIO_ENV_CAPTURE_THREADS,
    PIO_ENV_RUN_TO_COMPLETION,
    PIO_ENV_FANOUT_GROUP,
    PIO_ENV_REPLAY_SHARD,
    PIO_ENV_COUNT
};
// Unset, or set to nothing.
constexpr int PIO_ENV_UNSET = -1;
// What pio_env_load read, by pio_env_id: a switch 0 or 1, a number itself.
extern int pio_env_values[PIO_ENV_COUNT];
inline int pio_env(pio_env_id id) { return pio_env_values[id]; }
const char *pio_env_name(pio_env_id id);
// Whether text is a value that variable id defines; its value in *value.
bool pio_env_parse(pio_env_id id, const char *text, int *value);
// Reads every variable, on dl_io_init's thread before anything is opened;
// false after an [Error] line naming the first whose value it does not
// define, with the values it takes.
bool pio_env_load(void);

// ---- replay progress (progress.cpp) -------------------------------------------
extern const char *dumpfile_name;
extern uint64_t dumpfile_total_size;
extern uint64_t dumpfile_read_size;
extern uint64_t dump_times;
extern const uint64_t PKTps;
extern char process_bar[100][101];
extern struct timeval __last_time;
extern uint64_t __last_read_size;
void process_bar_print(int len);
double process_bar_calc_byte_per_sec(void);
double process_bar_calc_byte_per_sec_average(void);
uint64_t __get_file_length(const char *file_name);
// The clock of the rate computation (default gettimeofday); tests stub it.
using pio_clock_fn = int (*)(struct timeval *);
extern pio_clock_fn pio_progress_clock;

#endif
