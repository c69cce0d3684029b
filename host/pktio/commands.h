// SPDX-License-Identifier: BSD-3-Clause
// pktio's sub-commands. Each file cmd_*.cpp defines one and registers it
// with a static pktio_command_registrar.
#ifndef PKTIO_COMMANDS_H
#define PKTIO_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "worker_files.h"

// Options every command has.
struct common_options {
    std::string backend_path; // --backend: the back end to load
    bool json = false;        // --json: one JSON document on stdout
    bool quiet = false;       // -q: no progress line, none of the back end's notices
    bool verbose = false;     // -v: every line the back end prints
    bool all_workers = false; // --all-workers: table rows also for workers that received nothing
    // tcpdump's -n, -e and -U, taken and changing nothing: pktio resolves no
    // names, prints no link headers and writes -w - frame by frame.
    int no_names = 0;
    bool link_headers = false, unbuffered = false;
};

// The worker count when none is given: one per CPU, at most 4, which suits
// a small file and a link of a few 100k frames/s alike.
constexpr int PKTIO_DEFAULT_WORKERS_MAX = 4;

// A command's action; returns the process exit status.
using command_action = std::function<int()>;
// Adds the sub-command to app; its callback stores the action to run.
using command_adder = void (*)(CLI::App &app, common_options &common, command_action &action);

std::vector<command_adder> &pktio_commands();

struct pktio_command_registrar {
    explicit pktio_command_registrar(command_adder add) { pktio_commands().push_back(add); }
};

// Adds --json and -q to a command.
void add_output_options(CLI::App *cmd, common_options &common);
// The console's verbosity for console_start: 0 quiet, 1 default, 2 verbose.
inline int console_verbosity(const common_options &c) { return c.quiet ? 0 : c.verbose ? 2 : 1; }
// What replay, capture and bridge all take: --workers, --filter, -F,
// --queue and -c (count_help says what -c means for the command).
void add_run_options(CLI::App *cmd, int &workers, std::string &filter, std::string &filter_file, int &queue,
                     uint64_t &count, const char *count_help);
// -w NAME, --split DIR, -s N and --force, for replay, capture and bridge.
void add_write_options(CLI::App *cmd, output_request &out, bool &force);
// tcpdump's -n (also -nn), -e and -U, which a tcpdump user types by reflex.
void add_tcpdump_flags(CLI::App *cmd, common_options &common);
// --all-workers, for the commands that print a worker table.
void add_worker_table_options(CLI::App *cmd, common_options &common);

// The filter from --filter, -F FILE or the trailing expression words: one
// of them at most. false with a usage message in err.
bool resolve_filter(const std::string &option, const std::string &file, const std::vector<std::string> &words,
                    std::string &filter, std::string &err);

#endif
