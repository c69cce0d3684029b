// SPDX-License-Identifier: BSD-3-Clause
// pktio info: load the back end, print its version and the settings it
// starts with.
#include <stdio.h>

#include "backend.h"
#include "commands.h"
#include "report.h"

namespace {

// Text form of the document that run_info builds. Each key is read with a fixed type, so a key
// renamed or retyped there must change here too; pktio_version is not set in run_info and has to
// come from report_document.
void print_info(const json_doc &doc, FILE *out)
{
    fprintf(out, "pktio         %s\n", doc["pktio_version"].get<std::string>().c_str());
    fprintf(out, "back end      %s\n", doc["backend"].get<std::string>().c_str());
    fprintf(out, "version       %d (the back end's interface version, from dl_io_get_version)\n",
            doc["version"].get<int>());
    fprintf(out, "version mark  g_pcap_version_VERSION_20170120 = %d (an exported marker whose name carries "
                 "the version; its value is always 0)\n",
            doc["version_variable"].get<int>());
    fprintf(out, "functions     %d of %d exported\n", doc["functions_exported"].get<int>(),
            doc["functions_known"].get<int>());
    fprintf(out, "settings (defaults):\n");
    // dump() writes each value as JSON, so strings keep their quotes and an empty device name
    // shows as "" rather than as a blank.
    for (auto &[k, v] : doc["settings_defaults"].items())
        fprintf(out, "  %-16s %s\n", k.c_str(), v.dump().c_str());
}

// Loads the back end, counts its resolved functions and fills one document for report_emit; it
// makes no settings and does not call dl_io_init.
int run_info(const common_options &common)
{
    backend be;
    std::string err;
    if (!backend_load(be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    // The version is the one function this command cannot do without; the other lookups may be
    // null and are reported as such.
    if (be.dl_io_get_version == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, be.path + " does not export dl_io_get_version");
    int exported = 0, total = 0;
// Expands once per listed function: total always grows by one, exported by the comparison's 0 or
// 1, so 20 names with 2 unresolved give "18 of 20".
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
    json_doc doc = report_document();
    doc["stopped_by"] = "end";
    doc["backend"] = be.path;
    doc["version"] = be.dl_io_get_version();
    // -1 marks a back end without the variable, distinct from the 0 it holds when exported.
    doc["version_variable"] = be.version_variable ? *be.version_variable : -1;
    doc["functions_exported"] = exported;
    doc["functions_known"] = total;
    // Goes into the document only, as print_info does not show it; -1 again means that the
    // function is absent.
    doc["app_drop_worker0"] = be.dl_io_get_app_drop_num ? be.dl_io_get_app_drop_num(0) : -1;
    doc["settings_defaults"] = settings;
    return report_emit(doc, print_info, PKTIO_EXIT_DONE);
}

} // namespace

static void add_info_command(CLI::App &app, common_options &common, command_action &action)
{
    auto *cmd = app.add_subcommand("info", "load the back end and print its version and default settings");
    add_output_options(cmd, common);
    // The callback only stores the run in action, so nothing is loaded until action is called;
    // common is captured by reference and must still exist then.
    cmd->callback([&] { action = [&] { return run_info(common); }; });
}

static pktio_command_registrar info_registrar(add_info_command);
