// SPDX-License-Identifier: BSD-3-Clause
// pktio capture IFACE [EXPRESSION]: live capture of what the device
// receives, through the workers, until Ctrl-C, --duration or --count; the
// summary adds the drop counters of the back end (per worker) and of libpcap.
#include "live_run.h"
#include "report.h"

namespace {

void add_capture_command(CLI::App &app, common_options &common, command_action &action)
{
    static live_options o;
    static std::string iface;
    static std::vector<std::string> expression;
    auto *cmd = app.add_subcommand("capture", "capture live from a device (inbound frames) through the workers");
    cmd->add_option("IFACE,-i", iface, "device to capture from");
    cmd->add_option("EXPRESSION", expression, "libpcap filter expression (as tcpdump takes it)");
    cmd->add_flag("--immediate", o.immediate,
                  "deliver each frame as soon as the kernel has it, not by the kernel's blocks of frames (1 ms "
                  "block timeout); sets PACKET_IO_IMMEDIATE=1");
    add_live_options(cmd, o, common);
    cmd->callback([&] {
        action = [&] {
            if (iface.empty())
                return report_usage("capture needs a device: pktio capture IFACE (or -i IFACE)");
            live_plan plan{"capture", true, TOPOLOGY_PARALLEL_DEFAULT, {iface}, expression};
            return live_run(common, o, plan);
        };
    });
}

pktio_command_registrar capture_registrar(add_capture_command);

} // namespace
