// pktio info: load the back end, print its version and the settings it
// starts with.
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "commands.h"
#include "host_util.h"

namespace {

int run_info(const common_options &common)
{
    backend be;
    std::string err;
    if (!backend_load(be, common.backend_path, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (be.dl_io_get_version == nullptr) {
        fprintf(stderr, "pktio: %s does not export dl_io_get_version\n", be.path.c_str());
        return 1;
    }
    int exported = 0, total = 0;
#define PKTIO_FN(name) total++, exported += be.name != nullptr;
#include "backend_functions.inc"
#undef PKTIO_FN

    // The back end has no getters for its settings; these are the defaults
    // it documents, which pktio leaves in place unless an option says so.
    nlohmann::ordered_json settings = {
        {"cap_mode", 1},           {"topology_mode", 8209},  {"up_dev_name", "dumpfile"},
        {"down_dev_name", ""},     {"cap_filter", ""},       {"buf_queue_num", 10000},
        {"work_thread_num", 1},    {"cap_level", 4},
    };
    nlohmann::ordered_json doc = {
        {"backend", be.path},
        {"version", be.dl_io_get_version()},
        {"version_variable", be.version_variable ? *be.version_variable : -1},
        {"functions_exported", exported},
        {"functions_known", total},
        {"app_drop_worker0", be.dl_io_get_app_drop_num ? be.dl_io_get_app_drop_num(0) : -1},
        {"settings_defaults", settings},
    };
    if (common.json) {
        printf("%s\n", json_text(doc).c_str());
        return 0;
    }
    printf("back end      %s\n", be.path.c_str());
    printf("version       %d\n", be.dl_io_get_version());
    printf("functions     %d of %d exported\n", exported, total);
    printf("settings (defaults):\n");
    for (auto &[k, v] : settings.items())
        printf("  %-16s %s\n", k.c_str(), v.dump().c_str());
    return 0;
}

} // namespace

static void add_info_command(CLI::App &app, common_options &common, command_action &action)
{
    auto *cmd = app.add_subcommand("info", "load the back end and print its version and default settings");
    cmd->add_flag("--json", common.json, "print one JSON document");
    cmd->callback([&] { action = [&] { return run_info(common); }; });
}

static pktio_command_registrar info_registrar(add_info_command);
