// SPDX-License-Identifier: BSD-3-Clause
// Private to the back end: the frame store, the workers and their queues, the
// hand-off from the capture threads to the workers with its wakes, and the
// workers' forwarding. Each object is defined once, in the file that owns it:
//   frame_store.cpp    the rings that hold the frame copies
//   workers.cpp        the pool, its queues, the control elements, dl_forward_pkt
//   handoff.cpp        the one way into a queue, the stages, the wakes, the wake chain
//   forward_burst.cpp  the workers' forwarding in bursts
//   forward_csum.cpp   checksums completed before a frame is forwarded
#ifndef PACKET_IO_PIO_WORKERS_H
#define PACKET_IO_PIO_WORKERS_H

#include <sched.h>
#include <string.h>

#include "KOVA_list_queue.h"
#include "net/kova_net.h"
#include "pio_control.h"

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

// Writes the bytes of element e behind its record (its direction, operation,
// frame-store row and the padding after them), made in a register and
// stored once: built as bytes on the stack, a later load of the element
// stalled on the byte stores.
inline void pio_elem_tail(pkt_queue_t *e, unsigned char dir, char op, unsigned char capture)
{
    static_assert(sizeof(pkt_queue_t) - offsetof(pkt_queue_t, route_dir) == 8);
    const uint64_t b0 = dir, b1 = (unsigned char)op, b2 = capture;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t tail = b0 | b1 << 8 | b2 << 16;
#else
    const uint64_t tail = b0 << 56 | b1 << 48 | b2 << 40;
#endif
    memcpy(reinterpret_cast<unsigned char *>(e) + offsetof(pkt_queue_t, route_dir), &tail, sizeof tail);
}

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

// Completes in place the TCP or UDP checksum of a frame that a sending stack
// left for its device to finish (the field holds the pseudo-header sum of
// the frame's own addresses, protocol and length, and does not verify);
// true when it did. Every other frame is left as it is. IPv4 and IPv6,
// behind up to two VLAN tags (forward_csum.cpp).
bool pio_forward_csum_complete(unsigned char *frame, size_t len);

// Sets up worker i's record (lock pair, counters, hold limit) and creates its
// queue for the queue depth setting; false when the queue cannot hold an
// element. pcap_create_work_thread does it for each worker; tests that feed
// queues without workers use it alone.
bool pio_worker_queue_init(int i);
// Worker w, stopped for good, lets go of its packet socket (the descriptor
// then reads /dev/null): the kernel frees it now, beside the others.
void pio_worker_let_go_of_socket(pcap_work_thread_t *w);
int pcap_create_work_thread(void);
void *__pcap_work_thread(void *arg);
// The worker's steps that run to completion shares: take up to max elements
// (blocking on an empty queue with block), run one element (a data element's
// callback and forward, its frame released; an idle or exit element, the
// exit stopping the worker for good), and call the callback on a frame that
// the worker itself read (no release).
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
// ---- the stage (handoff.cpp) -----------------------------------------------------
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


struct pio_capture_t;
// The workers of the pool that a stage serves.
int pio_pool_workers(void);
// Capture thread c's stage; made at its first frame where start-up did not
// (NULL: no memory).
intake_stage_t *pio_stage_of(pio_capture_t *c);
// Makes capture thread c's stage (a batch per worker) once the pool exists,
// so that its frames allocate nothing; false without memory for it.
bool pio_intake_prepare(pio_capture_t *c);
// Worker t's staged elements, count[t] of them.
inline pkt_queue_t *pio_stage_elems(intake_stage_t *s, unsigned int t) { return &s->elems[(size_t)t * (size_t)s->batch]; }
// The element at the end of worker t's stage has been filled with a frame
// captured at ts: it is staged. True when worker t's batch is now full (its
// mode hands it over).
inline bool pio_stage_add(intake_stage_t *s, unsigned int t, const struct timeval &ts)
{
    if (s->staged == 0)
        s->first_ts = ts;
    s->staged++;
    return ++s->count[t] == s->batch;
}
// Offers worker t's staged elements [from, count[t]) to its queue once, with
// pio_hand_off's wake_at and wake_due: how many went in. They stay staged
// until pio_stage_clear.
int pio_stage_hand_off(pio_capture_t *c, unsigned int t, int from, long wake_at, bool *wake_due);
// Hands over what fits of worker t's stage, waking it at once; what did not
// fit stays staged, first and in order.
void pio_stage_hand_off_keep_rest(pio_capture_t *c, unsigned int t);
// Worker t's stage is empty again (what it held was handed over or dropped).
void pio_stage_clear(pio_capture_t *c, unsigned int t);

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


#endif
