// SPDX-License-Identifier: BSD-3-Clause
// pktio info: load the back end, print its version and the settings it
// starts with.
#include <stdio.h>

#include <algorithm>

#include "backend.h"
#include "commands.h"
#include "host_util.h"
#include "pio_env_rules.h"
#include "replay_shard.h"
#include "pio_limits.h"
#include "report.h"

namespace {

// Text form of the document run_info builds; run_info hands this function to report_emit. The
// typed reads need each key present with the type run_info gave it, so a key renamed there must be
// renamed here. pktio_version is the one key run_info does not set itself: it has to come with
// report_document.
void print_info(const json_doc &doc, FILE *out)
{
    fprintf(out, "pktio         %s\n", doc["pktio_version"].get<std::string>().c_str());
    fprintf(out, "back end      %s\n", doc["backend"].get<std::string>().c_str());
    fprintf(out, "version       %d (the back end's interface version, from dl_io_get_version)\n",
            doc["version"].get<int>());
    // Shows -1 when the loaded back end gave no version_variable pointer, which keeps that case
    // apart from a real 0.
    fprintf(out, "version mark  g_pcap_version_VERSION_20170120 = %d (an exported marker whose name carries "
                 "the version; its value is always 0)\n",
            doc["version_variable"].get<int>());
    fprintf(out, "functions     %d of %d exported\n", doc["functions_exported"].get<int>(),
            doc["functions_known"].get<int>());
    // The headers in line with their columns: the same widths as the rows.
    fprintf(out, "%-15s %-28s %s\n", "settings", "the back end's default", "what pktio sets");
    for (auto &row : doc["settings"])
        fprintf(out, "  %-13s %-28s %s\n", row["name"].get<std::string>().c_str(),
                row["backend_default"].get<std::string>().c_str(), row["pktio"].get<std::string>().c_str());
    // The 29 columns are the rows' two-space indent plus their 27-column name; change one width
    // and the other has to follow.
    fprintf(out, "%-29s %-14s %s\n", "environment (at dl_io_init)", "here", "the back end takes");
    for (auto &row : doc["environment"]) {
        // Three cases, null first because a null value has no string to get: no variable gives
        // unset, a variable that pio_env_is_set does not count gives '' (unset), and a value such
        // as on is shown as 'on'.
        const std::string here = row["value"].is_null() ? "unset"
                                 : !row["set"].get<bool>() ? "'' (unset)"
                                                           : "'" + row["value"].get<std::string>() + "'";
        // The refusal is a forecast from the parsers' answer: info never calls dl_io_init, and a
        // refused row leaves its exit status alone.
        fprintf(out, "  %-27s %-14s %s%s\n", row["name"].get<std::string>().c_str(), here.c_str(),
                row["takes"].get<std::string>().c_str(),
                row["valid"].get<bool>() ? "" : "  <- refused: dl_io_init would fail");
    }
}

// The back end's environment settings: what this environment holds,
// read by the back end's own rules (pio_env_rules.h), and what each takes.
json_doc environment_rows()
{
    // Chooses the parser for a variable. Only NUMBER passes lo and hi on; for SWITCH and SHARD
    // they are filler.
    enum kind { SWITCH, NUMBER, SHARD };
    struct var {
        const char *name;
        kind is;
        int lo, hi;
        const char *takes;
    };
    // Rows come out in this order. The ranges in the takes texts are written by hand, so a new
    // value for PIO_MAX_CAPTURE_THREADS or PIO_MAX_FANOUT_GROUP needs its text changed as well.
    const var vars[] = {
        {PIO_ENV_NAME_IMMEDIATE, SWITCH, 0, 1, "1/on/true/yes: a slot per frame for passive capture; off: the block ring"},
        {PIO_ENV_NAME_CAPTURE_THREADS, NUMBER, 1, PIO_MAX_CAPTURE_THREADS,
         "1 to 16 capture threads per device (the hand-off); default: one per receive queue"},
        {PIO_ENV_NAME_RUN_TO_COMPLETION, SWITCH, 0, 1,
         "1/on/true/yes: each worker reads its own socket; off (the back end's default): capture threads"},
        {PIO_ENV_NAME_FANOUT_GROUP, NUMBER, 1, PIO_MAX_FANOUT_GROUP,
         "1 to 65535: a fanout group shared with other processes (run to completion only)"},
        {PIO_ENV_NAME_REPLAY_SHARD, SHARD, 0, 0, "p/M: a replay delivers shard p of M (the frames of its pairs)"},
    };
    json_doc rows = json_doc::array();
    for (const var &v : vars) {
        const char *text = getenv(v.name);
        int value = 0;
        const bool set = pio_env_is_set(text);
        pio_shard_t shard;
        // An unset variable is valid without being parsed, so a null text never reaches a parser.
        // Only the parsers' true or false is used; value and shard are thrown away.
        const bool valid = !set || (v.is == SWITCH   ? pio_env_parse_switch(text, &value)
                                    : v.is == NUMBER ? pio_env_parse_number(text, v.lo, v.hi, &value)
                                                     : pio_parse_shard(text, &shard));
        // A missing variable is stored as JSON null, not as an empty string, so that print_info
        // can tell the two apart.
        rows.push_back({{"name", v.name},
                        {"value", text == nullptr ? json_doc(nullptr) : json_doc(text)},
                        {"set", set},
                        {"valid", valid},
                        {"takes", v.takes}});
    }
    return rows;
}

// Loads the back end and queries it without starting it: neither dl_io_init nor dl_io_run is
// called, so the settings shown are fixed texts, not values read back.
int run_info(const common_options &common)
{
    backend be;
    std::string err;
    if (!backend_load(be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    // The version is the one call info cannot do without; the other optional members fall back to
    // -1 below.
    if (be.dl_io_get_version == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, be.path + " does not export dl_io_get_version");
    int exported = 0, total = 0;
// Expands once per function listed in the include, testing the member of that name. With three
// listed and one null, total ends at 3 and exported at 2.
#define PKTIO_FN(name) total++, exported += be.name != nullptr;
#include "backend_functions.inc"
#undef PKTIO_FN

    // The back end has no getters for its settings; these are the defaults
    // it documents, which pktio leaves in place unless an option says so.
    json_doc settings = {
        {"cap_mode", 1},           {"topology_mode", 8209},  {"up_dev_name", "dumpfile"},
        {"down_dev_name", ""},     {"cap_filter", ""},       {"buf_queue_num", 10000},
        {"work_thread_num", 1},    {"cap_level", 4},
    };
    // The same, named and worded, beside what pktio's commands set.
    const std::string workers = "one per usable CPU, at most " + std::to_string(PKTIO_DEFAULT_WORKERS_MAX) +
                                " (here " + std::to_string(std::min(usable_cpus(), PKTIO_DEFAULT_WORKERS_MAX)) +
                                "), or --workers";
    // Same eight settings in the same order as settings_defaults above; a default changed in one
    // belongs in the other too.
    const json_doc rows = json_doc::array({
        {{"name", "capture mode"}, {"backend_default", "1 (live)"}, {"pktio", "2 (replay) for replay, 1 (live) otherwise"}},
        {{"name", "topology"}, {"backend_default", "8209 (parallel)"},
         {"pktio", "8209; bridge 4114 (in-line), bridge --one-arm 4370"}},
        {{"name", "up device"}, {"backend_default", "\"dumpfile\""}, {"pktio", "the device; for replay \"dumpfile\""}},
        {{"name", "down device"}, {"backend_default", "\"\" (none)"}, {"pktio", "bridge: DOWN"}},
        {{"name", "filter"}, {"backend_default", "\"\" (none)"}, {"pktio", "--filter, -F or the expression"}},
        {{"name", "queue depth"}, {"backend_default", "10000 per worker"}, {"pktio", "10000, or --queue"}},
        {{"name", "workers"}, {"backend_default", "1"}, {"pktio", workers}},
        {{"name", "capture level"}, {"backend_default", "4 (MAC)"}, {"pktio", "4 (MAC)"}},
    });
    json_doc doc = report_document();
    doc["stopped_by"] = "end";
    doc["backend"] = be.path;
    doc["version"] = be.dl_io_get_version();
    doc["version_variable"] = be.version_variable ? *be.version_variable : -1;
    doc["functions_exported"] = exported;
    doc["functions_known"] = total;
    // Asked before any dl_io_init; print_info leaves this and settings_defaults out of the text
    // report.
    doc["app_drop_worker0"] = be.dl_io_get_app_drop_num ? be.dl_io_get_app_drop_num(0) : -1;
    doc["settings_defaults"] = settings;
    doc["settings"] = rows;
    doc["environment"] = environment_rows();
    return report_emit(doc, print_info, PKTIO_EXIT_DONE);
}

} // namespace

static void add_info_command(CLI::App &app, common_options &common, command_action &action)
{
    auto *cmd = app.add_subcommand("info", "load the back end and print its version and default settings");
    add_output_options(cmd, common);
    // Parsing only stores the action; run_info runs when the action is called later. The inner
    // lambda therefore refers to the caller's common, which must still exist then, and a plain
    // local of this function could not be captured the same way.
    cmd->callback([&] { action = [&] { return run_info(common); }; });
}

// Its constructor receives add_info_command during static initialisation, before main parses
// anything.
static pktio_command_registrar info_registrar(add_info_command);
