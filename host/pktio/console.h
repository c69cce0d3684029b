// SPDX-License-Identifier: BSD-3-Clause
// Where pktio's output goes. Standard output holds only the report (the
// tables, or the JSON document). The back end prints its console lines on
// standard output: they are carried to standard error through a pipe, with
// their colour codes removed unless standard error is a terminal. On a
// terminal, pktio's own progress line stays at the bottom of standard error
// and every other line is written above it.
#ifndef PKTIO_CONSOLE_H
#define PKTIO_CONSOLE_H

#include <stdio.h>

#include <string>
#include <vector>

// Moves the back end's standard output to the pipe (once; later calls do
// nothing). verbosity 2 (-v): every line of the back end is shown; 1 (the
// default): its [Info], [Notice], progress and "pcap err" lines are not
// (pktio's own messages say what matters); 0 (-q): neither is pktio's
// progress line. The back end's errors always show. Call it with the run's
// signals already blocked, so that the thread it starts inherits the mask.
void console_start(int verbosity);

// The report stream: the original standard output, or standard error
// after console_report_on_stderr.
FILE *console_report();

// Standard output carries something else (the capture of -w -): the report
// goes to standard error, and the run ends as soon as the reader of watch_fd
// (the capture's descriptor) goes away. Call it before console_start.
void console_report_on_stderr(int watch_fd);

// One line of pktio's own on standard error ("pktio: " is put in front).
void console_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether a progress line is shown (standard error is a terminal, not quiet).
bool console_progress_enabled();
// Draws the progress line in place; an empty text removes it.
void console_progress(const std::string &text);

// The back end's lines written so far have all reached standard error and
// the progress line is gone. Safe to call more than once.
void console_finish();

// The reader of standard output has gone (a closed pipe): the report can
// no longer be delivered.
bool console_report_closed();

// Returns once every line the back end printed before the call has been
// handled by the reader.
void console_sync();

// While held, the back end's "[Error]" lines are kept rather than shown:
// pktio quotes them in its own one-line message. Releasing shows those not
// taken.
void console_hold_errors();
std::string console_take_errors(); // the kept lines, joined with "; ", tag removed
void console_release_errors();

// The last line the back end printed, colour codes removed.
std::string console_last_backend_line();
// The reason of the back end's capture error ("pcap err, REASON"), when that
// is the last line it printed; else empty. The one place that reads it.
std::string console_backend_capture_error();
// The back end's start-up lines for its devices ("[Info]device 'NAME': ..."),
// what it decided to run: kept whatever the verbosity, without the "[Info]".
std::vector<std::string> console_backend_device_lines();

// Whether the back end's lines went to standard error unsorted, for want of
// memory to sort them (console_last_backend_line then may not be its last).
bool console_lines_lost_to_memory();

#endif
