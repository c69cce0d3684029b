// SPDX-License-Identifier: BSD-3-Clause
// Private to the back end: how each device (or the replay's file) is read.
// The plan decides once; each mode's loop and per-frame handler lives in its
// own file and uses the intake's shared steps. Each object is defined once,
// in the file that owns it:
//   startup.cpp          dl_io_init, dl_io_run, the capture records
//   capture_plan.cpp     how each device is read and which loop reads it
//   live_rings.cpp       the live handles, their fanout group, capture's start
//   fanout_program.cpp   the kernel's choice of socket for each frame
//   live_capture.cpp     live capture threads: their loop, drops, bounds, idle
//   run_to_completion.cpp  live capture read by the workers themselves
//   replay.cpp           the replay's capture thread: lossless waits, hold bound, end
//   replay_file.cpp      the replay's capture file (a file or a stream)
//   replay_window.cpp    the replay's own reader of a plain pcap file
//   replay_shard.cpp     a replay's share of the address pairs
//   replay_progress.cpp  the replay progress report
//   intake.cpp           the shared per-frame steps: length, long frames, drop samples
//   whole_frames.cpp     frames longer than their ring slot, read whole
//   dispatch.cpp         the worker choice and its seed
#ifndef PACKET_IO_PIO_CAPTURE_H
#define PACKET_IO_PIO_CAPTURE_H

#include <linux/filter.h>
#include <sched.h>
#include <string.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_control.h"
#include "pio_workers.h"

// ---- the capture plan (capture_plan.cpp) -----------------------------------------
// The read timeout of a live handle, in milliseconds.
constexpr int PIO_READ_TIMEOUT_MS = 1;
// Kernel ring per live device, in all (its capture sockets share it).
constexpr long PIO_LIVE_RING_BUDGET = 128L << 20;

enum pio_plan_mode_t : unsigned char { PIO_PLAN_REPLAY, PIO_PLAN_BLOCK_RING, PIO_PLAN_IMMEDIATE };

// How one device (or the replay's file) is read, made once by dl_io_init and
// only read afterwards.
struct pio_capture_plan_t {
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
// The loop that reads frames, one per mode, chosen once by the plans.
enum pio_loop_t : unsigned char {
    PIO_LOOP_REPLAY,            // one capture thread reads the file (replay.cpp)
    PIO_LOOP_CAPTURE_THREADS,   // a capture thread per live socket (live_capture.cpp)
    PIO_LOOP_RUN_TO_COMPLETION, // each worker reads its own sockets (run_to_completion.cpp)
};
extern pio_loop_t pio_plan_loop;
// Makes the plan of every device of the topology, or of the replay's file,
// and chooses the loop (dl_io_init, before anything is opened); false after
// an "[Error]" line.
bool pio_make_plans(void);
// What the settings alone decide (mode, serial, flush bound, wake policy);
// tests that feed the intake by hand set their records up from it.
void pio_plan_from_settings(pio_capture_plan_t *p);
// Where the capture threads run: the caller's CPUs less the workers' where
// enough remain (pio_capture_cpus); nullptr: the caller's, unchanged. The
// workers are placed by now, bar a starved machine; a second is its bound.
const cpu_set_t *pio_plan_capture_cpus(cpu_set_t *out, int threads);
// The CPUs for the capture threads: those of the calling thread that no
// worker is bound to, when at least one for each of n capture threads
// remains; otherwise false (the capture threads keep the caller's). A capture
// thread that shares a CPU with a worker is pushed off it by every wake of
// that worker, moves, and wakes up late on a CPU that had gone idle.
bool pio_capture_cpus(const cpu_set_t *caller, const cpu_set_t *workers, int n, cpu_set_t *out);

// Capture records: at most PIO_MAX_CAPTURE_THREADS per live device.
constexpr int PIO_MAX_CAPTURES = 2 * PIO_MAX_CAPTURE_THREADS;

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

// ---- the capture records (startup.cpp) ----------------------------------------------
// One capture thread: its handle and everything its per-frame steps need,
// set once before it starts; afterwards only that thread writes it.
struct alignas(64) pio_capture_t {
    // First: libpcap hands the mode's per-frame handler this record's address
    // as its user argument, which then also reads as a pointer to the
    // direction byte.
    unsigned char route_dir;
    unsigned char index;    // 2 * k + route_dir for the k-th thread of a device
    bool ready;             // the facts below are set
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
    // The header of the last frame read whole (pio_read_whole_or_count).
    struct pcap_pkthdr whole_hdr;
    char errbuf[PCAP_ERRBUF_SIZE];
};
extern pio_capture_t pio_captures[PIO_MAX_CAPTURES];
// Capture threads of each direction (of its device), fixed by dl_io_init
// (1 before it): thread k of direction d is pio_captures[2 * k + d].
extern int pio_capture_threads[2];
// Fills the record of the k-th capture socket of direction dir, for handle,
// as plan says.
void pio_capture_setup(pio_capture_t *c, const pio_capture_plan_t *plan, unsigned char dir, int k, pcap_t *handle);
int dl_set_filter(pcap_t *handle, const char *filter_str);

// ---- the intake's shared steps (intake.cpp) ---------------------------------------------
// -1 for a frame with nothing beyond an Ethernet header (nothing to dispatch
// or analyse): every mode skips it.
int pcap_raw_pkt_check(const struct pcap_pkthdr *hdr);
// One more frame read by c's handle.
inline void pio_count_frame(pio_capture_t *c)
{
    c->frames.store(c->frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// The record a host receives for a frame at data (a copy, or the ring slot
// itself), in every mode. Every byte written once, without a memset first:
// this is the per-frame path.
inline void pio_make_record(raw_pkt_t *pkt, const struct pcap_pkthdr *hdr, const u_char *data)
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
// Copies a frame into copy and fills the element at the end of worker t's
// stage s of capture thread c with its record, time-stamped; the caller's
// mode then stages it (pio_stage_add).
inline void pio_stage_frame(pio_capture_t *c, intake_stage_t *s, unsigned int t, const struct pcap_pkthdr *hdr,
                            const u_char *data, void *copy)
{
    memcpy(copy, data, hdr->caplen);
    pkt_queue_t *elem = pio_stage_elems(s, t) + s->count[t];
    pio_make_record(&elem->raw_pkt, hdr, static_cast<const u_char *>(copy));
    pio_elem_tail(elem, c->route_dir, PKT_OP_DATA, c->index);
    timestamp_record_lib(&elem->raw_pkt);
}
// In-line (a serial capture record), a frame longer than its slot, that
// libpcap cut short, would be forwarded cut: it is read whole (*hdr and
// *data then name the whole frame, valid until c's next frame), or counted
// for worker t (pio_count_longer_than_slot) and false. True at once for
// every other frame (tested inline: this is the per-frame path).
bool pio_read_cut_frame_or_count(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr **hdr,
                                 const u_char **data);
inline bool pio_read_whole_or_count(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr **hdr,
                                    const u_char **data)
{
    return !c->serial || (*hdr)->caplen >= (*hdr)->len || pio_read_cut_frame_or_count(c, t, hdr, data);
}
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
// Samples libpcap's drop figure for capture thread c if the host asked for
// it since c last did: the intake does so at the next frame, the capture
// thread when a wait ends without one, so that the figure is current on a
// quiet link too, for each handle.
void pio_intake_serve_drop_request(pio_capture_t *c);
// The shortest time between two drop samples of one handle (200 ms): a host
// that asks every few milliseconds gets a figure at most this old. Tests may
// change it; nothing else does.
extern uint64_t pio_drop_sample_ns;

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


// ---- live capture threads (live_capture.cpp) ------------------------------------------
// The per-frame handler of a live capture thread: a frame that finds no room
// is dropped and counted in its worker's drop figure.
void pio_live_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data);
// Hands every frame that capture thread c has staged to its worker in one
// attempt, dropping and counting what does not fit; a thread whose plan
// says so wakes the workers through the wake chain. The capture thread
// calls it whenever a capture call returns, so nothing staged waits behind
// an idle element.
void pio_live_flush(pio_capture_t *c);
// A live capture thread's loop (arg: its record), for good.
void *pio_live_capture_thread(void *arg);

// ---- run to completion (run_to_completion.cpp) -----------------------------------------
// The sockets of each device, one per worker (the worker reads it); their
// frame copies (strays for other workers) come from the heap.
extern pio_capture_t pio_rtc_readers[2][PIO_MAX_WORKERS];
constexpr unsigned char PIO_NO_STORE_ROW = 0xff;
// Worker index's own loop, reading its sockets and serving its queue for good.
[[noreturn]] void pio_rtc_worker(int index);
inline bool pio_rtc_active() { return pio_plan_loop == PIO_LOOP_RUN_TO_COMPLETION; }
// dl_io_run: the workers that read their own sockets start reading.
void pio_rtc_start_reading(void);

// The records that read direction dir's sockets, in any live mode (a replay's
// one record is the up direction's): how many, and the k-th.
inline int pio_socket_records(unsigned char dir)
{
    return pio_rtc_active() ? pio_capture_plans[dir & 1].sockets : pio_capture_threads[dir & 1];
}
inline pio_capture_t *pio_socket_record(unsigned char dir, int k)
{
    return pio_rtc_active() ? &pio_rtc_readers[dir & 1][k] : &pio_captures[2 * k + (dir & 1)];
}

// ---- the replay (replay.cpp) ------------------------------------------------------------
// dl_io_init: opens "dumpfile" with its filter, its reader and its record;
// false after an "[Error]" line.
bool pio_replay_open(char *errbuf);
// The replay's per-frame handler: no frame is lost; it waits for room and
// memory instead.
void pio_replay_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data);
// Hands every frame that capture thread c has staged to its worker, waiting
// for room, then wakes every sleeping worker that holds elements. Called
// whenever a capture call returns and before the read of a stream waits.
void pio_replay_flush(pio_capture_t *c);
// A frame that c read and stages for nobody (one the filter refused): a
// long run of them keeps the hold bound of what is staged all the same.
void pio_replay_skip(pio_capture_t *c);
// The replay's pause while it waits for room or memory.
void pio_replay_pause(void);
// The replay's capture thread (arg: its record): reads to the end of the
// file, then ends the run.
void *pio_replay_thread(void *arg);

// ---- the replay's file (replay_file.cpp) ---------------------------------------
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

// ---- replay progress (replay_progress.cpp) -------------------------------------------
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

#endif
