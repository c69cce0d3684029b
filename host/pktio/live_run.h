// SPDX-License-Identifier: BSD-3-Clause
// What pktio capture and pktio bridge share: the options, the run on live
// devices until a signal, a duration or a frame count ends it, the drop
// counters and the summary.
#ifndef PKTIO_LIVE_RUN_H
#define PKTIO_LIVE_RUN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "commands.h"
#include "packet_io.h"
#include "stream_internal.h"
#include "worker_files.h"

struct live_options {
    int workers = 0; // 0: one per usable CPU
    std::string filter, filter_file;
    int queue = 10000;
    double duration = 0; // seconds; 0: no limit
    uint64_t count = 0;  // frames delivered; 0: no limit
    int polling = 0;     // g_PollingFunNum
    output_request out;  // -w, --split
    bool force = false;  // -w, --split: replace files already there
    // Read by the back end at dl_io_init from its environment; set there only
    // when given, so that a user's own setting passes through otherwise.
    bool immediate = false;  // capture --immediate: PACKET_IO_IMMEDIATE=1
    int capture_threads = 0; // --capture-threads K: PACKET_IO_CAPTURE_THREADS=K; 0: not given
    // --run-to-completion / --hand-off: PACKET_IO_RUN_TO_COMPLETION=1 / 0;
    // neither: the command's default (live_plan), unless --capture-threads
    // or the user's own environment says otherwise.
    bool run_to_completion = false;
    bool hand_off = false;
};

// --capture-threads takes 1 to this many threads per device.
constexpr int PKTIO_CAPTURE_THREADS_MAX = PIO_MAX_CAPTURE_THREADS;

// What one live command asks of the back end.
struct live_plan {
    const char *command;              // "capture" or "bridge"
    // Whether the workers read the devices themselves unless told otherwise
    // (both commands: pktio(1) gives the figures that chose it).
    bool run_to_completion_default;
    int topology;                     // 8209, 4114 or 4370
    std::vector<std::string> devices; // up, then down in topology 4114
    std::vector<std::string> expression; // trailing filter words
    // The callback's verdict on one frame, run on the worker: 1 forwards in
    // the in-line topologies. Null: 0 for every frame.
    int (*verdict)(const raw_pkt_t *pkt) = nullptr;
    // Called once the devices' link type is known, before the back end
    // starts (the bridge compiles --drop for it). False with err: refused.
    bool (*prepare)(int linktype, std::string &err) = nullptr;
    // In-line: the filter expression selects what reaches the callback, and
    // frames outside it are forwarded untouched; false: it is the back end's
    // capture filter (frames outside it are neither seen nor forwarded).
    bool select_in_callback = false;
};

// Adds the options that every live command has.
void add_live_options(CLI::App *cmd, live_options &o, common_options &common);

// Runs the plan; returns the exit status (the process may also end inside
// the back end: a capture error ends it with status 1, after the summary of
// what was delivered before it).
int live_run(const common_options &common, const live_options &o, const live_plan &plan);

#endif
