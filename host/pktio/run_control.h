// SPDX-License-Identifier: BSD-3-Clause
// How a run is ended. SIGINT and SIGTERM (the user), SIGUSR1 (the run is
// complete: the replay's end, the last frame of --count, the last frame
// sent) and SIGUSR2 (the back end gave its thread back) are blocked before
// pktio or the back end starts any thread, so that every thread inherits the
// mask, and the main thread takes them with sigtimedwait. Nothing is done in
// a signal handler; a quiet link or a paced send still stops at once.
#ifndef PKTIO_RUN_CONTROL_H
#define PKTIO_RUN_CONTROL_H

#include <string>

// Blocks the run's signals in the calling (main) thread and ignores SIGPIPE:
// a closed standard output is found by console_report_closed.
void run_block_signals();

// From any thread: ends the main thread's wait.
void run_notify_done();   // reason "end"
void run_notify_failed(); // reason "failed"

// Waits up to seconds for a reason to stop; "" when none came in time.
// Reasons: "end", "failed", "SIGINT", "SIGTERM", "stdout closed".
std::string run_wait(double seconds);

#endif
