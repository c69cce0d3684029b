// SPDX-License-Identifier: BSD-3-Clause
// What pktio counts while the back end runs: per worker frames, bytes and
// conversations, filled by the packet callback on each worker without locks
// (every worker writes only its own record), read once the workers stopped.
#ifndef PKTIO_RUN_STATS_H
#define PKTIO_RUN_STATS_H

#include <pcap/pcap.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "conv_census.h"
#include "stream_internal.h"
#include "worker_files.h"

constexpr int PKTIO_MAX_WORKERS = PIO_MAX_WORKERS;

struct alignas(64) worker_stats {
    std::atomic<uint64_t> frames{0}, bytes{0}, non_ip{0};
    // In-line topologies: frames the callback accepted (forwarded) and
    // refused, by direction.
    std::atomic<uint64_t> accepted[2] = {}, refused[2] = {};
    // Frames of conversations that found no memory in the table: counted
    // as frames, not as conversations.
    std::atomic<uint64_t> convs_short{0};
    conv_table convs;
};

// A worker is inside the counting part of the callback while busy is 1; the
// main thread stops counting by setting stopping and then waiting until no
// worker is busy. Both sides store, then load the other's word, so both use
// sequential consistency: either the worker sees stopping, or the main
// thread sees busy and waits.
struct alignas(64) worker_gate {
    std::atomic<int> busy{0};
    std::atomic<uint64_t> after_stop{0}; // frames delivered once counting stopped
    std::atomic<uint64_t> past_count{0}; // frames delivered past -c N
};

// The text summary gives a rate and a load balance from this many frames.
constexpr uint64_t STATS_RATE_MIN_FRAMES = 1000;

struct run_stats {
    worker_stats workers[PKTIO_MAX_WORKERS];
    worker_gate gates[PKTIO_MAX_WORKERS];
    std::atomic<bool> stopping{false};
    int nworkers = 0;
    bool count_conversations = true;
    worker_files *split = nullptr; // -w/--split: each worker's frames
};

// The counting part of the callback on worker t: stats_enter returns false
// once counting has stopped (the caller counts the frame as after_stop); a true
// result must be followed by stats_leave.
bool stats_enter(run_stats &s, int t);
void stats_leave(run_stats &s, int t);
// Stops counting and waits until no worker is inside: the figures are final.
void stats_stop(run_stats &s);
// Frames delivered to the callback so far (any thread).
uint64_t stats_frames(const run_stats &s);

// Counts one delivered frame on worker t (called on that worker).
void stats_count_frame(run_stats &s, const raw_pkt_t *pkt, int t);

// Formats an address of a conversation.
std::string conv_addr(const conv_key &k, bool second);

// Adds the summary to doc: workers (frames, bytes, non-IP, conversations,
// drops), totals, and the conversation list when asked for. app_drop may be
// null (no drops, as in a replay). totals.frames_read and frames_skipped
// are null here; a replay fills them from its file.
void stats_summary(nlohmann::ordered_json &doc, const run_stats &s, double seconds, long (*app_drop)(int),
                   long lib_drops, bool list_conversations);
// The problem of a summary whose conversation figures are short for lack of
// memory ("" when they are whole): the run then ends with status 1.
std::string stats_conversations_problem(const nlohmann::ordered_json &doc);
// Prints the summary document as tables for people.
void stats_print(const nlohmann::ordered_json &doc, FILE *out);
// Whether stats_print lists workers that received nothing (default: no, it
// says how many it left out).
void stats_list_idle_workers(bool all);

#endif
