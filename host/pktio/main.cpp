// SPDX-License-Identifier: BSD-3-Clause
// pktio: the reference host. Loads the back end, makes its settings from the
// command line, registers its callbacks and runs it.
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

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
-w NAME writes one file (- standard output), --split DIR a file per worker.
As with tcpdump: pktio -r FILE [EXPRESSION] replays, pktio -i IFACE
[EXPRESSION] captures (IFACE may be a number of pktio -D), -D lists the devices,
and -n, -nn, -e and -U are accepted. See pktio(1) for the options and the JSON
schema.)";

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

// The devices as tcpdump -D lists them: number, name, description, flags.
int list_devices()
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_if_t *all = nullptr;
    if (pcap_findalldevs(&all, err) != 0)
        return report_failure(PKTIO_EXIT_FAILED, std::string("cannot list the devices: ") + err);
    int i = 0;
    for (pcap_if_t *d = all; d != nullptr; d = d->next) {
        printf("%d.%s", ++i, d->name);
        if (d->description != nullptr)
            printf(" (%s)", d->description);
        if (d->flags != 0) {
            std::string flags;
            auto add = [&](const char *f) { flags += (flags.empty() ? "" : ", ") + std::string(f); };
            if (d->flags & PCAP_IF_UP)
                add("Up");
            if (d->flags & PCAP_IF_RUNNING)
                add("Running");
            if (d->flags & PCAP_IF_LOOPBACK)
                add("Loopback");
            if (d->flags & PCAP_IF_WIRELESS)
                add("Wireless");
            if (flags.empty())
                flags = "none";
            const bpf_u_int32 status = d->flags & PCAP_IF_CONNECTION_STATUS;
            const bool wireless = (d->flags & PCAP_IF_WIRELESS) != 0;
            if (status == PCAP_IF_CONNECTION_STATUS_CONNECTED)
                flags += wireless ? ", Associated" : ", Connected";
            else if (status == PCAP_IF_CONNECTION_STATUS_DISCONNECTED)
                flags += wireless ? ", Not associated" : ", Disconnected";
            printf(" [%s]", flags.c_str());
        }
        // Numbered as tcpdump numbers them (pktio capture N is tcpdump -i N);
        // what pktio cannot read says so.
        if (const std::string why = device_unreadable(d->name); !why.empty())
            printf(" (pktio: %s)", why.c_str());
        else if (strcmp(d->name, "any") == 0)
            printf(" (pktio: not Ethernet; captured by the hand-off, one capture thread)");
        printf("\n");
    }
    pcap_freealldevs(all);
    return fflush(stdout) == 0 ? PKTIO_EXIT_DONE : PKTIO_EXIT_FAILED;
}

// A command line error from the parser, as pktio words it: the first
// argument that was not expected, in the order given, and where to look.
std::string parse_error_text(const CLI::App &app, const CLI::ParseError &e, const std::string &command)
{
    const std::string help = command.empty() ? "pktio --help" : "pktio " + command + " --help";
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        std::vector<std::string> extra = app.remaining(true);
        const std::string first = extra.empty() ? "?" : extra.front();
        const std::string where = command.empty() ? "pktio" : command;
        return (first.size() > 1 && first[0] == '-' ? "unknown option " : "unexpected argument ") + first + " for " +
               where + " (see " + help + ")";
    }
    return std::string(e.what()) + " (see " + help + ")";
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
    // Named: CLI11 would take argv[0], a path, for the program's name in --help.
    CLI::App app{"pktio - run the packet-I/O back end: replay a capture file, capture live, "
                 "bridge two devices, transmit",
                 "pktio"};
    app.footer(FOOTER);
    app.require_subcommand(0, 1);
    app.fallthrough();
    common_options common;
    app.add_option("--backend", common.backend_path, "path of libpacket_io_pcap.so to load");
    bool version = false, devices = false;
    app.add_flag("-V,--version", version, "print pktio's version and the back end's");
    app.add_flag("-D,--list-interfaces", devices, "list the devices to capture on, as tcpdump -D does");

    command_action action;
    for (command_adder add : pktio_commands())
        add(app, common, action);

    report_context &ctx = report_ctx();
    // pktio -r FILE [EXPRESSION] ... is pktio replay -r FILE ..., and pktio
    // -i IFACE ... pktio capture -i IFACE ..., as tcpdump's users type them.
    std::vector<char *> args(argv, argv + argc);
    std::string replay_word = "replay", capture_word = "capture";
    bool has_command = false;
    for (const CLI::App *sub : app.get_subcommands({}))
        for (int i = 1; i < argc; i++)
            has_command |= sub->check_name(argv[i]);
    if (!has_command && has_arg(argc, argv, "-r"))
        args.insert(args.begin() + 1, replay_word.data());
    else if (!has_command && has_arg(argc, argv, "-i"))
        args.insert(args.begin() + 1, capture_word.data());
    argc = (int)args.size();
    argv = args.data();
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
        return report_failure(PKTIO_EXIT_USAGE, parse_error_text(app, e, word));
    }
    ctx.json = common.json;
    ctx.quiet = common.quiet;
    if (version)
        return print_version(common.backend_path);
    if (devices)
        return list_devices();
    if (!action)
        return report_usage("a command is needed: replay, capture, bridge, send or info");
    return action();
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed 0, 1 or 2 would be taken by it.
    ensure_standard_descriptors();
    // Some 750 bytes per conversation of the JSON report, a few thousand
    // conversations' worth; past it, the report leaves the list out.
    memory_reserve_take(4u << 20);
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
