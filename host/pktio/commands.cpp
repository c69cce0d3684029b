// SPDX-License-Identifier: BSD-3-Clause
// What the commands share (commands.h): the list they register in, the
// options every command has, the filter from its three forms.
#include "commands.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <fstream>

std::vector<command_adder> &pktio_commands()
{
    static std::vector<command_adder> commands;
    return commands;
}

void add_output_options(CLI::App *cmd, common_options &common)
{
    cmd->add_flag("--json", common.json, "print one JSON document (schema: see pktio(1))");
    cmd->add_flag("-q,--quiet", common.quiet, "no progress line, none of the back end's notices");
    cmd->add_flag("-v,--verbose", common.verbose, "show every line the back end prints (its notices, one per worker)");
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
    const int given = !option.empty() + !file.empty() + !expr.empty();
    if (given > 1) {
        err = "give the filter once: --filter EXPR, -F FILE or an expression after the arguments";
        return false;
    }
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
            filter += line + " ";
        }
        while (!filter.empty() && isspace((unsigned char)filter.back()))
            filter.pop_back();
    }
    return true;
}
