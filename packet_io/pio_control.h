// SPDX-License-Identifier: BSD-3-Clause
// Private to the back end: its settings and control state, the messages, the
// end of the process, the test seams, the environment's settings and the
// clocks. Every other private header builds on this one:
//   pio_capture.h   how devices and the replay's file are read, and the intake
//   pio_workers.h   the frame store, the workers, the hand-off, forwarding
//   pio_transmit.h  transmit handles, sends and segmentation
// Each object is defined once, in the file that owns it:
//   control.cpp        settings, callback slots, handle slots, drop counters, messages
//   process_end.cpp    the end of the process under exit()
//   env_settings.cpp   the settings read from the environment
#ifndef PACKET_IO_PIO_CONTROL_H
#define PACKET_IO_PIO_CONTROL_H

#include <pcap/pcap.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "packet_io.h"
#include "packet_io_internal.h"
#include "pio_limits.h"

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
extern std::atomic<int64_t> pcap_lib_drop_up_num;
extern std::atomic<int64_t> pcap_lib_drop_down_num;
// Counts the host's requests for a library drop sample. Each capture
// direction serves every request once, at its next frame or when a wait
// ends without one: a flag cleared by the first direction to sample would
// leave the other's figure stale.
extern std::atomic<uint32_t> pcap_lib_drop_request_seq;

// What each capture direction has of its own (IO_DIR_UP, IO_DIR_DOWN): its
// device's name setting, its handle slot and its library drop figure.
struct pio_direction_t {
    const char *dev_name;
    pcap_t **handle;
    std::atomic<int64_t> *lib_drops;
};
extern const pio_direction_t pio_directions[2];
inline const pio_direction_t &pio_direction(unsigned char dir) { return pio_directions[dir & 1]; }

// ---- messages (control.cpp) ---------------------------------------------------
// Every message of the back end goes to standard output through
// pio_message, one line (or the text as it stands) in one write, flushed at
// once: lines of two threads never mix, and a line is out before a crash or
// an exit that follows it.
enum pio_msg_kind_t {
    PIO_MSG_AS_IS,   // fmt is the whole text, its newline included
    PIO_MSG_ERROR,   // a red "[Error]" line around fmt
    PIO_MSG_WARNING, // "[Warning]" before fmt, a newline after
    PIO_MSG_INFO,    // "[Info]" before fmt, a newline after
};
void pio_message(pio_msg_kind_t kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// pio_message(PIO_MSG_ERROR, ...).
void pio_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the process for a failure that leaves it nothing to run on: prints
// fmt as pio_message does with that kind, then exits with EXIT_FAILURE.
[[noreturn]] void pio_fatal(pio_msg_kind_t kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// pio_fatal(PIO_MSG_ERROR, ...).
[[noreturn]] void pio_fatal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// pio_fatal for the messages that name where in the source they come from:
// "FILE:LINE, " before fmt.
#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif
#define PIO_FATAL_AT(fmt, ...) pio_fatal(PIO_MSG_AS_IS, "%s:%d, " fmt, __FILE_NAME__, __LINE__, __VA_ARGS__)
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

// ---- time and waiting ---------------------------------------------------------------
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


#endif
