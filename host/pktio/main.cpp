// pktio: the reference host. Loads the back end, makes its settings from the
// command line, registers its callbacks and runs it.
#include <stdio.h>
#include <unistd.h>

#include <exception>

#include "commands.h"
#include "host_util.h"

std::vector<command_adder> &pktio_commands()
{
    static std::vector<command_adder> commands;
    return commands;
}

int main(int argc, char **argv)
{
    ensure_standard_descriptors();
    try {
        CLI::App app{"pktio - run the packet-I/O back end: replay a capture file, capture live, "
                     "bridge two devices, transmit"};
        app.require_subcommand(1);
        common_options common;
        app.add_option("--backend", common.backend_path, "path of libpacket_io_pcap.so to load");

        command_action action;
        for (command_adder add : pktio_commands())
            add(app, common, action);

        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError &e) {
            return app.exit(e);
        }
        return action ? action() : 2;
    } catch (const std::exception &e) {
        // The back end's threads may be running: end without destructors.
        fflush(stdout);
        fprintf(stderr, "pktio: %s\n", e.what());
        fflush(nullptr);
        _exit(1);
    }
}
