// SPDX-License-Identifier: BSD-3-Clause
// pktio bridge UP DOWN [EXPRESSION]: stands in-line between two devices and forwards
// every frame the callback accepts out of the other one; pktio bridge
// --one-arm IFACE sends accepted frames back out of the device they came in
// on, with the host's MAC adjustment. --drop EXPR refuses the frames that
// match a BPF expression, so the bridge is an in-line filter.
#include <net/if.h>
#include <pcap/pcap.h>
#include <stdio.h>

#include "host_util.h"
#include "live_run.h"
#include "report.h"

namespace {

// Compiled once before the back end starts, for the devices' link type;
// only read by the workers afterwards (bpf_filter keeps no state), so they
// share it without a lock.
bpf_program g_drop_prog;
std::string g_drop_expr;

int drop_verdict(const raw_pkt_t *pkt)
{
    pcap_pkthdr h{};
    h.caplen = h.len = (bpf_u_int32)pkt->raw_pkt_len;
    h.ts = pkt->raw_pkt_ts;
    return pcap_offline_filter(&g_drop_prog, &h, static_cast<const u_char *>(pkt->raw_pkt_data)) != 0 ? 0 : 1;
}

bool compile_drop(int linktype, std::string &err)
{
    if (!check_filter(g_drop_expr, "--drop", linktype, err))
        return false;
    pcap_t *dead = pcap_open_dead(linktype, 65535);
    bool ok = dead != nullptr && pcap_compile(dead, &g_drop_prog, g_drop_expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok)
        err = "--drop '" + g_drop_expr + "' does not compile";
    if (dead != nullptr)
        pcap_close(dead);
    return ok;
}

int accept_all(const raw_pkt_t *) { return 1; }

struct bridge_options {
    std::vector<std::string> words; // UP DOWN, then the filter expression
    std::string one_arm;
    std::string drop;
    bool capture_filter = false;
};

int run_bridge(const common_options &common, const live_options &o, const bridge_options &b)
{
    live_plan plan{"bridge", true, TOPOLOGY_SERIAL_TWO_DEV, {}, {}, accept_all};
    if (!b.one_arm.empty()) {
        if (!b.words.empty() && if_nametoindex(b.words[0].c_str()) != 0)
            return report_usage("bridge --one-arm IFACE takes no other device");
        plan.topology = TOPOLOGY_SERIAL_ONE_DEV;
        plan.devices = {b.one_arm};
        plan.expression = b.words;
    } else if (b.words.size() < 2) {
        return report_usage("bridge needs two devices, UP and DOWN (or --one-arm IFACE)");
    } else if (b.words[0] == b.words[1]) {
        return report_usage("bridge " + b.words[0] + " " + b.words[1] +
                            ": UP and DOWN must differ (for one device use --one-arm " + b.words[0] + ")");
    } else {
        plan.devices = {b.words[0], b.words[1]};
        plan.expression.assign(b.words.begin() + 2, b.words.end());
    }
    plan.select_in_callback = !b.capture_filter;
    if (!b.drop.empty()) {
        g_drop_expr = b.drop;
        plan.prepare = compile_drop;
        plan.verdict = drop_verdict;
    }
    return live_run(common, o, plan);
}

void add_bridge_command(CLI::App &app, common_options &common, command_action &action)
{
    static live_options o;
    static bridge_options b;
    auto *cmd = app.add_subcommand("bridge", "forward between two devices (or back out of one) what the callback "
                                             "accepts");
    cmd->add_option("DEVICES", b.words, "UP DOWN: the two devices to stand between, then a libpcap filter "
                                        "expression: what the callback sees (as tcpdump takes it); the rest is "
                                        "forwarded without inspection");
    cmd->add_option("--one-arm", b.one_arm, "bridge on one device: accepted frames go back out of it");
    cmd->add_option("--drop", b.drop, "refuse (do not forward) the frames that match this BPF expression");
    cmd->add_flag("--capture-filter", b.capture_filter,
                  "the filter expression is the capture filter: frames outside it are neither seen nor forwarded "
                  "(default: they are forwarded without inspection)");
    add_live_options(cmd, o, common);
    cmd->callback([&] { action = [&] { return run_bridge(common, o, b); }; });
}

pktio_command_registrar bridge_registrar(add_bridge_command);

} // namespace
