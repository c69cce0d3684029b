// SPDX-License-Identifier: BSD-3-Clause
// How a run is ended, and the one life of a run that every command that
// runs the back end (replay, capture, bridge) goes through.
//
// SIGINT and SIGTERM (the user), SIGUSR1 (the run is complete: the replay's
// end, the last frame of --count, the last frame sent) and SIGUSR2 (the back
// end gave its thread back) are blocked before pktio or the back end starts
// any thread, so that every thread inherits the mask, and the main thread
// takes them with sigtimedwait. Nothing is done in a signal handler; a quiet
// link or a paced send still stops at once.
#ifndef PKTIO_RUN_CONTROL_H
#define PKTIO_RUN_CONTROL_H

#include <functional>
#include <stdint.h>

#include <atomic>
#include <string>

#include "backend.h"

// Blocks the run's signals in the calling (main) thread and ignores SIGPIPE:
// a closed standard output is found by console_report_closed.
void run_block_signals();

// From any thread: ends the main thread's wait.
void run_notify_done();   // reason "end"
void run_notify_failed(); // reason "failed"

// -c N, for every command that delivers frames: the first N frames to reach
// a callback are the run's, and the N-th ends the wait ("end"). Called on
// the workers, any number at once.
struct count_gate {
    uint64_t count = 0; // 0: no limit
    std::atomic<uint64_t> claimed{0};
    // Whether the frame a callback holds is one of the N.
    bool admit()
    {
        if (count == 0)
            return true;
        const uint64_t n = claimed.fetch_add(1, std::memory_order_relaxed);
        if (n + 1 == count)
            run_notify_done();
        return n < count;
    }
    bool reached() const { return count > 0 && claimed.load(std::memory_order_relaxed) >= count; }
};

// Waits up to seconds for a reason to stop; "" when none came in time.
// Reasons: "end", "failed", "SIGINT", "SIGTERM", "stdout closed".
std::string run_wait(double seconds);

// A run of the back end, as a recipe of named steps that run_recipe_run
// takes in this order:
//   1. check    what the user can fix, before anything is loaded;
//   2. prepare  the back end loaded, the outputs opened, the back end's
//               environment set;
//      -- the run's signals blocked (before any thread), the exit handler
//         in place;
//   3. enter    what wants the signals blocked: pktio's own threads, the
//               working directory;
//      -- the console started;
//   4. start    the settings, the callbacks, dl_io_init;
//      -- the back end running, dl_io_run on a thread of its own;
//   5. watch    until something ends the run: returns the reason;
//   6. report   the summary: returns the status that ends the process.
// A step returns 0 to go on, or the exit status of the failure it reported.
//
// The back end may end the process itself (exit), on any thread: a capture
// or read error part-way, a worker that cannot start. The exit handler then
// reports for the command, once, and nothing is reported twice: whoever
// claims the report first writes it, the other thread waits for the end.
// Once the back end runs, the process ends with _exit: its workers may
// still run, and no destructor may run under them.
struct run_recipe {
    int verbosity = 1; // console_start's
    std::function<int()> check, prepare, enter, start;
    std::function<std::string()> watch;
    std::function<int(const std::string &stopped_by)> report;
    const backend *be = nullptr; // whose dl_io_run the run's thread calls
    // In front of "the back end would not run: ...": what the run is on.
    std::string subject;

    // Called by the exit handler and on other threads, so with no locals of
    // the command's: its state is global.
    // The back end ended the process during the run: the summary so far and
    // the failure, on the thread that called exit (status 1).
    void (*failed_while_running)() = nullptr;
    // It ended the process during the start: say so. Null: its own lines do.
    void (*failed_starting)() = nullptr;
    // On the thread that runs the back end, before dl_io_run (the capture
    // thread that it creates inherits what this sets, a CPU binding).
    void (*on_backend_thread)() = nullptr;
    // The main thread's way out, before the console's last lines.
    void (*on_finish)() = nullptr;
    // Every way out, last: leave nothing behind.
    void (*cleanup)() = nullptr;
};

// Runs the recipe (kept for the life of the process). Returns the status
// of a step that failed before the back end runs; from then on the process
// ends inside, with the report's status.
int run_recipe_run(const run_recipe &r);

#endif
