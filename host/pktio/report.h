// SPDX-License-Identifier: BSD-3-Clause
// pktio's report: the exit statuses, the JSON document that every command
// prints with --json (one schema: pktio-report.schema.json, described in
// pktio(1)), and failures, which are one line on standard error and, with
// --json, a document on standard output too.
#ifndef PKTIO_REPORT_H
#define PKTIO_REPORT_H

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json_doc = nlohmann::ordered_json;

constexpr int PKTIO_EXIT_DONE = 0;
constexpr int PKTIO_EXIT_FAILED = 1;     // failed at run time
constexpr int PKTIO_EXIT_USAGE = 2;      // bad command line or settings
constexpr int PKTIO_EXIT_SPLIT = 3;      // a conversation reached two workers
constexpr int PKTIO_EXIT_SIGNAL_BASE = 128; // + the signal: 130 SIGINT, 141 SIGPIPE, 143 SIGTERM
constexpr int PKTIO_REPORT_SCHEMA = 1;

// What the report of this run says about itself, filled as the command
// line is parsed.
struct report_context {
    std::string command;           // "replay", "capture", ...
    bool json = false;             // --json
    bool quiet = false;            // -q
    json_doc options = json_doc::object(); // the options in effect, echoed
};
report_context &report_ctx();

// A document with the keys every report starts with: schema, command,
// pktio_version, options.
json_doc report_document();

// Prints doc (--json) on the report stream, or calls print_text with it.
// Returns the exit status to end with: status, or 141 when the reader of
// standard output has gone, or 1 when the report could not be written.
int report_emit(const json_doc &doc, void (*print_text)(const json_doc &doc, FILE *out), int status);

// The summary doc when problems is empty; otherwise a failure that keeps the
// summary: the tables (or the document, with the error) on standard output,
// one line per problem on standard error, status 1.
int report_emit_problems(const json_doc &doc, void (*print_text)(const json_doc &doc, FILE *out),
                         const std::vector<std::string> &problems, int status);

// A failure: "pktio: message" on standard error, and with --json the
// failure document (with the keys of summary, if given, before it) on
// standard output. Returns status.
int report_failure(int status, const std::string &message, const json_doc *summary = nullptr);

// A usage error: one line that ends "(see pktio --help)", status 2.
int report_usage(const std::string &message);

// The exit status of a run that ended for this reason ("end", "count",
// "duration", "SIGINT", "SIGTERM", "stdout closed"); done_status otherwise.
int report_status_of(const std::string &stopped_by, int done_status);

#endif
