// SPDX-License-Identifier: BSD-3-Clause
// What the commands share (commands.h): the list they register in, the
// options every command has, the filter from its three forms.
#include "commands.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <fstream>

#include "option_checks.h"

// Keeps the list of functions that add sub-commands, binds the options they share to the caller's
// variables, and settles on one filter text. The list is a function-local static, built on the
// first call, so registrars in other files can push to it during static initialisation in whatever
// order they run. The add_ functions hand CLI11 references that it writes to while parsing, so
// those variables must outlive the parse. resolve_filter works on the values left after it.
std::vector<command_adder> &pktio_commands()
{
    static std::vector<command_adder> commands;
    return commands;
}

void add_output_options(CLI::App *cmd, common_options &common)
{
    // -q and -v may be given together: both flags are then set, and console_verbosity lets quiet
    // win.
    cmd->add_flag("--json", common.json, "print one JSON document (schema: see pktio(1))");
    cmd->add_flag("-q,--quiet", common.quiet, "no progress line, none of the back end's notices");
    cmd->add_flag("-v,--verbose", common.verbose, "show every line the back end prints (its notices, one per worker)");
}

void add_run_options(CLI::App *cmd, int &workers, std::string &filter, std::string &filter_file, int &queue,
                     uint64_t &count, const char *count_help)
{
    cmd->add_option("--workers", workers, "worker threads (default: one per CPU, at most 4)")
        ->check(whole_number_in(1, PIO_MAX_WORKERS, "worker count"));
    cmd->add_option("--filter", filter, "libpcap filter expression");
    cmd->add_option("-F", filter_file, "read the filter expression from this file");
    // capture_default_str copies the value queue has now into the help text, so the caller must
    // set its default before this call.
    cmd->add_option("--queue", queue, "queue depth per worker")
        ->check(whole_number_in(1, 100000000, "queue depth"))
        ->capture_default_str();
    cmd->add_option("-c,--count", count, count_help)->check(number_above_zero("frame count", true));
}

void add_write_options(CLI::App *cmd, output_request &out, bool &force)
{
    cmd->add_option("-w", out.write, WORKER_FILES_HELP)->type_name("NAME");
    cmd->add_option("--split", out.split, WORKER_FILES_SPLIT_HELP)->type_name("DIR");
    cmd->add_option("-s", out.snaplen, "with -w or --split: write at most N bytes of each frame (0: 262144)")
        ->type_name("N")
        ->check(whole_number_in(0, WORKER_FILES_LIVE_SNAPLEN, "snapshot length"));
    cmd->add_flag("--force", force, "with --split: replace the worker files already there (-w replaces its file, as tcpdump does)");
}

void add_tcpdump_flags(CLI::App *cmd, common_options &common)
{
    // Bound to an int, the flag counts its occurrences, so -nn parses as two -n and leaves 2.
    cmd->add_flag("-n", common.no_names, "accepted, as tcpdump's -n and -nn: pktio resolves no names");
    cmd->add_flag("-e", common.link_headers, "accepted, as tcpdump's: pktio prints no link-level headers");
    cmd->add_flag("-U", common.unbuffered, "accepted, as tcpdump's: -w - is written frame by frame already");
}

void add_worker_table_options(CLI::App *cmd, common_options &common)
{
    cmd->add_flag("--all-workers", common.all_workers, "list every worker in the table, also those that received nothing");
}

bool resolve_filter(const std::string &option, const std::string &file, const std::vector<std::string> &words,
                    std::string &filter, std::string &err)
{
    std::string expr;
    for (const auto &w : words)
        expr += (expr.empty() ? "" : " ") + w;
    // An empty string counts as not given. With no form given at all, the filter ends up empty and
    // the result is still true.
    const int given = !option.empty() + !file.empty() + !expr.empty();
    if (given > 1) {
        err = "give the filter once: --filter EXPR, -F FILE or an expression after the arguments";
        return false;
    }
    // With -F both other forms are empty here, so the file's lines are appended to an empty
    // filter.
    filter = !option.empty() ? option : expr;
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            err = "-F " + file + ": " + strerror(errno);
            return false;
        }
        // As tcpdump reads a filter file: '#' starts a comment to the end of the line.
        std::string line;
        while (std::getline(in, line)) {
            auto hash = line.find('#');
            if (hash != std::string::npos)
                line.erase(hash);
            // The space keeps words on neighbouring lines apart: "tcp" and "port 80" on two lines
            // become "tcp port 80 ", and the loop below trims the end.
            filter += line + " ";
        }
        while (!filter.empty() && isspace((unsigned char)filter.back()))
            filter.pop_back();
    }
    return true;
}
