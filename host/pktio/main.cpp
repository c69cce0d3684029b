// SPDX-License-Identifier: BSD-3-Clause
// pktio: the reference host. Loads the back end, makes its settings from the
// command line, registers its callbacks and runs it.
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "backend.h"
#include "commands.h"
#include "host_util.h"
#include "report.h"

namespace {

const char FOOTER[] = R"(
Exit status: 0 done; 1 failed at run time; 2 bad command line or settings;
3 a conversation reached two workers (replay); 128+N stopped by signal N:
130 SIGINT, 143 SIGTERM, 141 standard output closed.
Standard output holds only the report (with -w -: the capture, and the report
goes to standard error); everything else goes to standard error.
-w NAME.pcap writes one file, -w - standard output, -w DIR a file per worker.
See pktio(1) for the options and the JSON schema.)";

int print_version(const std::string &backend_path)
{
    printf("pktio %s\n", PIO_VERSION_STRING);
    backend be;
    std::string err;
    if (!backend_load(be, backend_path, err) || be.dl_io_get_version == nullptr) {
        printf("back end: not loaded (%s)\n", err.empty() ? "no dl_io_get_version" : err.c_str());
        return PKTIO_EXIT_DONE;
    }
    printf("back end %s, interface version %d\n", be.path.c_str(), be.dl_io_get_version());
    printf("%s\n", pcap_lib_version());
    return PKTIO_EXIT_DONE;
}

// The first word that is not an option (or an option's value): the command.
std::string command_word(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--backend") {
            i++;
            continue;
        }
        if (a.empty() || a[0] != '-')
            return a;
    }
    return "";
}

bool has_arg(int argc, char **argv, const char *what)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], what) == 0)
            return true;
    return false;
}

// The command line, parsed and run.
int pktio_main(int argc, char **argv)
{
    CLI::App app{"pktio - run the packet-I/O back end: replay a capture file, capture live, "
                 "bridge two devices, transmit"};
    app.footer(FOOTER);
    app.require_subcommand(0, 1);
    app.fallthrough();
    common_options common;
    app.add_option("--backend", common.backend_path, "path of libpacket_io_pcap.so to load");
    bool version = false;
    app.add_flag("-V,--version", version, "print pktio's version and the back end's");

    command_action action;
    for (command_adder add : pktio_commands())
        add(app, common, action);

    report_context &ctx = report_ctx();
    const std::string word = command_word(argc, argv);
    ctx.json = has_arg(argc, argv, "--json");
    bool known = false;
    for (const CLI::App *sub : app.get_subcommands({}))
        known |= sub->check_name(word);
    if (!word.empty() && !known) {
        // Before CLI11 sees it: its message for this is about arguments.
        return report_usage("unknown command '" + word + "'; the commands are replay, capture, bridge, send and info");
    }
    ctx.command = word;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return report_usage(e.what());
    }
    ctx.json = common.json;
    ctx.quiet = common.quiet;
    if (version)
        return print_version(common.backend_path);
    if (!action)
        return report_usage("a command is needed: replay, capture, bridge, send or info");
    return action();
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed 0, 1 or 2 would be taken by it.
    ensure_standard_descriptors();
    try {
        return pktio_main(argc, argv);
    } catch (const std::exception &e) {
        // The back end's threads may be running: end without destructors.
        fflush(stdout);
        fprintf(stderr, "pktio: %s\n", e.what());
        fflush(nullptr);
        _exit(PKTIO_EXIT_FAILED);
    }
}
