// SPDX-License-Identifier: BSD-3-Clause
// The run on live devices that pktio capture and pktio bridge share, in the
// steps of the run's recipe (run_control.h): check the plan; load the back
// end and open the -w files; make its settings and start it; watch it until
// something ends the run; report.
//
// In-line, pktio forwards each accepted frame itself (dl_forward_pkt, on the
// worker, inside the callback) and counts the send's result: a frame counts
// as forwarded only when the kernel took it. Once the run is stopped nothing
// more is forwarded, so what arrives downstream is what the summary says.
#include "live_run.h"
#include "host_services.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "backend.h"
#include "console.h"
#include "host_util.h"
#include "option_checks.h"
#include "packet_io_services.h"
#include "report.h"
#include "run_control.h"
#include "run_stats.h"
#include "short_frames.h"
#include "worker_files.h"

namespace {

// The device is "any": one capture thread, handing frames to the workers.
bool g_one_capture_thread = false;


constexpr double LIB_DROP_REQUEST_S = 0.01; // how often libpcap's drop figure is asked for

// In-line, per worker: frames that passed without inspection (outside the
// bridge's expression) by direction; with a back end that cannot report its
// own forwarding's failures, accepted frames whose send failed, and the
// error of the last such send.
struct alignas(64) forward_counts {
    std::atomic<uint64_t> passed[2] = {};
    std::atomic<uint64_t> failed[2] = {};
    std::atomic<int> last_errno[2] = {};
};

// A device's own drop counters, as the kernel keeps them.
struct device_drops {
    long rx = 0, tx = 0;
    bool found = false;
};

struct live_state {
    run_stats stats;
    worker_files split;
    forward_counts forward[PKTIO_MAX_WORKERS];
    count_gate count; // -c
    int (*verdict)(const raw_pkt_t *) = nullptr;
    bool in_line = false;
    // The back end forwards what the callback accepts (in bursts) and counts
    // what it could not send; an older one without that count gets each
    // accepted frame forwarded here instead.
    bool backend_forwards = false;
    // In-line with an expression: only what it matches reaches the callback
    // (the rest passes without inspection). Compiled before the back end
    // starts; the workers only read it.
    bool select = false;
    bpf_program select_prog{};
    std::vector<device_drops> drops_at_start;
    json_doc capture_plan = json_doc::array(); // what the back end runs, device by device
};

// Never freed: workers may still run while the process ends.
live_state *g_live = nullptr;
// The bridge's expression, compiled by the check for the callback to apply.
bpf_program g_select_prog{};
std::string g_select_expr;
backend *g_live_be = nullptr;
const live_plan *g_plan = nullptr;
double g_t0 = 0;

// Set and not empty: an empty variable is unset to the back end.
bool env_given(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0';
}

std::string device_list(const live_plan &plan);

// What the back end runs on each device, from its own start-up lines: the
// one account of its decision (the mode, the ring, the sockets), whatever
// pktio's options or the environment asked for.
json_doc capture_plan_of(const std::vector<std::string> &lines)
{
    static const std::regex rtc(R"(device '(.+)': run to completion, a socket per worker \((\d+)\), )"
                                R"((a slot per frame|block ring), kernel ring ([0-9.]+) MB in all)");
    static const std::regex hand(R"(device '(.+)': (\d+) capture threads?, (a slot per frame|block ring), )"
                                 R"(kernel ring ([0-9.]+) MB in all)");
    static const std::regex group(R"(device '(.+)': joined fanout group (\d+))");
    json_doc plan = json_doc::array();
    std::smatch m;
    for (const auto &l : lines) {
        const bool is_rtc = std::regex_match(l, m, rtc);
        if (is_rtc || std::regex_match(l, m, hand)) {
            const int k = std::stoi(m[2].str());
            json_doc d = {{"device", m[1].str()},
                            {"run_to_completion", is_rtc},
                            {"sockets", k},
                            {"capture_threads", is_rtc ? json_doc(nullptr) : json_doc(k)},
                            {"ring", m[3].str() == "block ring" ? "block" : "slot per frame"},
                            {"ring_mb", std::stod(m[4].str())},
                            {"fanout_group", nullptr},
                            {"line", l}};
            plan.push_back(d);
        } else if (std::regex_match(l, m, group)) {
            for (auto &d : plan)
                if (d["device"] == m[1].str())
                    d["fanout_group"] = std::stoi(m[2].str());
        }
    }
    return plan;
}

// The options in effect as what ran, and a word for settings that had no
// effect.
void report_what_ran(const live_plan &plan)
{
    live_state &s = *g_live;
    s.capture_plan = capture_plan_of(console_backend_device_lines());
    if (s.capture_plan.empty())
        return; // a back end that says nothing of it: the options stay as asked
    bool rtc = true, slots = true;
    json_doc threads = nullptr;
    for (const auto &d : s.capture_plan) {
        rtc = rtc && d["run_to_completion"].get<bool>();
        slots = slots && d["ring"] == "slot per frame";
        if (!d["capture_threads"].is_null())
            threads = d["capture_threads"];
    }
    auto &opts = report_ctx().options;
    opts["run_to_completion"] = rtc;
    opts["capture_threads"] = threads;
    if (std::string(plan.command) == "capture")
        opts["immediate"] = slots;
    if (rtc && env_given(PIO_ENV_NAME_CAPTURE_THREADS))
        console_message("%s=%s is not used: the workers read %s themselves (run to completion, a socket per worker; "
                        "--hand-off for capture threads)",
                        PIO_ENV_NAME_CAPTURE_THREADS, getenv(PIO_ENV_NAME_CAPTURE_THREADS), device_list(plan).c_str());
}

// In-line, frames outside the bridge's expression are forwarded untouched
// and counted as passed; the others are counted and judged, and an accepted
// one is forwarded by the back end (1) or, with an older back end, here.
// Nothing is forwarded once the run has stopped.
int on_live_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    live_state &s = *g_live;
    if (!stats_enter(s.stats, t)) {
        // After the stop: not forwarded. Past -c N it is no frame of the run's.
        if (s.count.reached())
            s.stats.gates[t].past_count.fetch_add(1, std::memory_order_relaxed);
        else
            s.stats.gates[t].after_stop.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    int forward = 0;
    const int d = dir & 1;
    if (s.select) {
        pcap_pkthdr h{};
        h.caplen = h.len = (bpf_u_int32)pkt->raw_pkt_len;
        h.ts = pkt->raw_pkt_ts;
        if (pcap_offline_filter(&s.select_prog, &h, static_cast<const u_char *>(pkt->raw_pkt_data)) == 0) {
            s.forward[t].passed[d].fetch_add(1, std::memory_order_relaxed);
            stats_leave(s.stats, t);
            return 1;
        }
    }
    if (s.count.admit()) {
        stats_count_frame(s.stats, pkt, t);
        if (s.in_line) {
            worker_stats &w = s.stats.workers[t];
            if ((s.verdict ? s.verdict(pkt) : 0) == 1) {
                w.accepted[d].fetch_add(1, std::memory_order_relaxed);
                if (s.backend_forwards) {
                    forward = 1;
                } else {
                    int sent = g_live_be->dl_forward_pkt(t, static_cast<const unsigned char *>(pkt->raw_pkt_data),
                                                         pkt->raw_pkt_len, dir);
                    if (sent < 0) {
                        forward_counts &f = s.forward[t];
                        f.last_errno[d].store(errno, std::memory_order_relaxed);
                        f.failed[d].fetch_add(1, std::memory_order_relaxed);
                    }
                }
            } else {
                w.refused[d].fetch_add(1, std::memory_order_relaxed);
            }
        }
    } else {
        // Not the run's, as tcpdump -c N takes N and no more: said apart
        // from the frames that came after the stop.
        s.stats.gates[t].past_count.fetch_add(1, std::memory_order_relaxed);
    }
    stats_leave(s.stats, t);
    return forward;
}

long app_drops_so_far(const backend &be, int nworkers)
{
    long n = 0;
    for (int t = 0; t < nworkers; t++)
        n += be.dl_io_get_app_drop_num(t);
    return n;
}

std::string device_list(const live_plan &plan)
{
    std::string s;
    for (const auto &d : plan.devices)
        s += (s.empty() ? "" : " and ") + d;
    return s;
}

const char *topology_name(int topology)
{
    return topology == TOPOLOGY_SERIAL_TWO_DEV ? "in-line" : topology == TOPOLOGY_SERIAL_ONE_DEV ? "one-arm" : "parallel";
}

// rx_dropped and tx_dropped of dev in this network namespace.
device_drops read_device_drops(const std::string &dev)
{
    device_drops c;
    std::ifstream in("/proc/self/net/dev");
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != dev)
            continue;
        std::istringstream f(line.substr(colon + 1));
        long v[16] = {};
        for (auto &x : v)
            f >> x;
        c.rx = v[3], c.tx = v[11], c.found = true;
    }
    return c;
}

// The link type the filter, --drop and -w files use: the up device's. A
// device that cannot be opened is left to the back end, which says why.
int live_link_type(const live_plan &plan)
{
    int linktype = DLT_EN10MB;
    std::string ignored;
    if (!device_link_type(plan.devices[0], linktype, ignored))
        return DLT_EN10MB;
    for (size_t i = 1; i < plan.devices.size(); i++) {
        int other;
        if (device_link_type(plan.devices[i], other, ignored) && other != linktype)
            console_message("%s is %s but %s is %s; the filter and -w files use %s's", plan.devices[0].c_str(),
                            link_type_name(linktype).c_str(), plan.devices[i].c_str(), link_type_name(other).c_str(),
                            plan.devices[0].c_str());
    }
    return linktype;
}

// Step 1: what the user can fix, before anything is loaded. 0 or the status.
int check_live(const common_options &common, const live_options &o, const live_plan &plan, std::string &filter,
               int &linktype, int &workers)
{
    report_ctx().options = {{"devices", plan.devices}, {"workers", o.workers}, {"queue", o.queue},
                            {"filter", filter},        {"duration", o.duration}, {"count", o.count},
                            {"polling", o.polling}, {"write", o.out.write}, {"split", o.out.split}, {"snaplen", o.out.snaplen}, {"force", o.force},
                            {"capture_threads", o.capture_threads > 0 ? json_doc(o.capture_threads) : json_doc(nullptr)}};
    // What the options ask for; what ran replaces it once the back end has
    // started (report_what_ran).
    report_ctx().options["run_to_completion"] =
        o.run_to_completion || (!o.hand_off && plan.run_to_completion_default && o.capture_threads == 0 &&
                                !env_given(PIO_ENV_NAME_CAPTURE_THREADS));
    if (std::string(plan.command) == "capture")
        report_ctx().options["immediate"] = o.immediate;
    std::string err;
    if (!resolve_filter(o.filter, o.filter_file, plan.expression, filter, err))
        return report_usage(err);
    if (o.out.any() && !worker_files_check(o.out, report_ctx().json, err))
        return report_usage(err);
    for (const auto &d : plan.devices) {
        if (d == "any" && (plan.topology & TOPOLOGY_SERIAL_BIT) != 0)
            return report_usage("any is libpcap's device of all devices, which receives but cannot send: bridge "
                                "two devices by name");
        if (d == "any" && (o.run_to_completion || o.capture_threads > 1))
            return report_usage(std::string("any cannot ") +
                                (o.run_to_completion ? "run to completion" : "have several capture threads") +
                                ": a fanout group takes the frames of one device (--hand-off captures it)");
        // The workers' packet-socket addresses hold 13 characters of a name;
        // the back end ends the process on a longer one.
        if (d.empty() || d.size() > 13)
            return report_usage("device name '" + d + "' is " + (d.empty() ? "empty" : "too long") +
                                " (1 to 13 characters)");
    }
    // Before any compile or device is opened: a long one costs minutes.
    if (filter.size() > FILTER_MAX && !check_filter(filter, "filter", DLT_EN10MB, err))
        return report_usage(err);
    if (!check_raw_socket_capability(err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    for (const auto &d : plan.devices)
        if (!device_exists(d, err))
            return report_failure(PKTIO_EXIT_FAILED, err);
    // The back end compiles the filter for the device's link type: so does
    // the check, or an in-line run would find out only at start-up.
    linktype = live_link_type(plan);
    if (!filter.empty() && !check_filter(filter, "filter", linktype, err))
        return report_usage(err);
    if (plan.prepare != nullptr && !plan.prepare(linktype, err))
        return report_usage(err);
    g_one_capture_thread = plan.devices[0] == "any";
    if (g_one_capture_thread) {
        // One line for what runs: its socket cannot join a fanout group.
        fprintf(stderr, "pktio: any: link type %s is not Ethernet and any takes no fanout group: captured by one "
                        "capture thread that hands frames to the workers (--hand-off); the frames are not spread "
                        "by their IP addresses (most land on worker 0)\n", link_type_name(linktype).c_str());
        report_ctx().options["run_to_completion"] = false;
    } else {
        warn_if_not_ethernet(plan.devices[0], linktype);
    }
    if ((plan.topology & TOPOLOGY_SERIAL_BIT) != 0)
        for (const auto &d : plan.devices)
            warn_if_receive_offload(d);
    report_ctx().options["filter"] = filter;
    report_ctx().options["filter_selects"] = nullptr;
    if (plan.select_in_callback && !filter.empty()) {
        // The bridge's expression says what to look at, as tcpdump's does:
        // what it leaves out is still forwarded, never black-holed.
        pcap_t *dead = pcap_open_dead(linktype, 262144);
        bpf_program prog{};
        if (dead == nullptr || pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
            if (dead != nullptr)
                pcap_close(dead);
            return report_usage("filter '" + filter + "' does not compile");
        }
        pcap_close(dead);
        g_select_prog = prog;
        g_select_expr = filter;
        report_ctx().options["filter_selects"] = "callback";
        filter.clear(); // the back end captures everything
    } else if ((plan.topology & TOPOLOGY_SERIAL_BIT) != 0 && !filter.empty()) {
        report_ctx().options["filter_selects"] = "capture";
    }
    workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_DEFAULT_WORKERS_MAX);
    stats_list_idle_workers(common.all_workers);
    report_ctx().options["workers"] = workers;
    return 0;
}

// The back end's own environment settings, from the options that stand for
// them. Made before any thread of pktio's or the back end's starts (setenv
// is no place for a race with a getenv) and so before dl_io_init reads them.
void set_backend_environment(const live_options &o, const live_plan &plan)
{
    if (g_one_capture_thread) {
        setenv(PIO_ENV_NAME_RUN_TO_COMPLETION, "0", 1);
        setenv(PIO_ENV_NAME_CAPTURE_THREADS, "1", 1);
        return;
    }
    if (o.immediate)
        setenv(PIO_ENV_NAME_IMMEDIATE, "1", 1);
    if (o.capture_threads > 0)
        setenv(PIO_ENV_NAME_CAPTURE_THREADS, std::to_string(o.capture_threads).c_str(), 1);
    // The workers read the devices themselves where asked, or by the
    // command's default where nothing says otherwise: capture threads asked
    // for by number mean the hand-off, and a user's own setting stands.
    if (o.run_to_completion)
        setenv(PIO_ENV_NAME_RUN_TO_COMPLETION, "1", 1);
    else if (o.hand_off)
        setenv(PIO_ENV_NAME_RUN_TO_COMPLETION, "0", 1);
    else if (plan.run_to_completion_default && o.capture_threads == 0 && !env_given(PIO_ENV_NAME_CAPTURE_THREADS) &&
             !env_given(PIO_ENV_NAME_RUN_TO_COMPLETION))
        setenv(PIO_ENV_NAME_RUN_TO_COMPLETION, "1", 1); // set to nothing is unset
}

// Step 2: the back end loaded, the -w files opened, the back end's
// environment set. 0 or the status.
int prepare_live(const common_options &common, const live_options &o, const live_plan &plan, int linktype,
                 int workers)
{
    std::string err;
    g_live = new live_state;
    live_state &s = *g_live;
    s.stats.nworkers = workers;
    s.count.count = o.count;
    s.verdict = plan.verdict;
    s.in_line = (plan.topology & TOPOLOGY_SERIAL_BIT) != 0;
    if (!g_select_expr.empty()) {
        s.select = true;
        s.select_prog = g_select_prog;
    }
    if (o.out.any()) {
        if (!worker_files_open(s.split, o.out, workers, linktype, WORKER_FILES_LIVE_SNAPLEN, o.force,
                               output_guard{}, err))
            return report_failure(PKTIO_EXIT_FAILED, (o.out.per_worker() ? "--split " : "-w ") + err);
        s.stats.split = &s.split;
        if (const int fd = worker_files_stdout_fd(s.split); fd >= 0)
            console_report_on_stderr(fd);
    }
    backend &be = *g_live_be;
    if (!backend_load(be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (!be.dl_io_init || !be.dl_io_run || !be.dl_io_get_app_drop_num || !be.dl_io_get_lib_drop_num ||
        !be.dl_forward_pkt)
        return report_failure(PKTIO_EXIT_FAILED, be.path + " lacks the live capture functions");
    s.backend_forwards = be.dl_io_get_forward_fail_num != nullptr;
    set_backend_environment(o, plan);
    g_plan = &plan;
    return 0;
}

// Step 4: the settings, the callback and dl_io_init; the device counters
// and the count of short frames start. 0 or the status.
int start_live(const live_options &o, const live_plan &plan, const std::string &filter, int workers)
{
    std::string err;
    backend &be = *g_live_be;
    g_PollingFunNum = o.polling;
    if (!backend_apply(be, {CAP_MODEL_PCAP_ONLINE, plan.topology, workers, o.queue, filter, plan.devices}, err))
        return report_failure(PKTIO_EXIT_USAGE, err);
    be.dl_io_register_cb(on_live_frame);
    // Live frames carry the kernel's capture time: the work stamp then tells
    // how long a frame waited between the wire and the callback.
    g_host_latency_enabled.store(true, std::memory_order_relaxed);
    console_hold_errors();
    if (be.dl_io_init(0, nullptr) != 0)
        return report_failure(PKTIO_EXIT_FAILED,
                              "cannot " + std::string(plan.command) + " on " + device_list(plan) + ": " + console_take_errors());
    console_release_errors();
    report_what_ran(plan);
    for (const auto &d : plan.devices)
        g_live->drops_at_start.push_back(read_device_drops(d));
    // In-line, frames longer than the capture slot are read whole and
    // forwarded by a back end that reports its forwarding; an older one
    // counts them for itself.
    std::vector<int> slots;
    if ((plan.topology & TOPOLOGY_SERIAL_BIT) != 0 && !g_live->backend_forwards)
        for (const auto &d : plan.devices)
            slots.push_back(inline_slot_bytes(d));
    short_frames_start(plan.devices, filter, slots);
    if (g_live->select)
        console_message("filter '%s' selects what the callback sees: frames outside it are forwarded without "
                        "inspection (--capture-filter: neither seen nor forwarded)",
                        g_select_expr.c_str());
    else if ((plan.topology & TOPOLOGY_SERIAL_BIT) != 0 && !filter.empty())
        console_message("filter '%s' is the capture filter: frames outside it are neither seen nor forwarded",
                        filter.c_str());
    g_t0 = monotonic_seconds();
    return 0;
}

// Step 5: waits for the end of the run, showing the rate line on a
// terminal. Returns what stopped it.
std::string watch_live(const common_options &common, const live_options &o, const live_plan &plan, int workers,
                  double &secs)
{
    const char *what = plan.topology == TOPOLOGY_SERIAL_TWO_DEV   ? "bridging"
                       : plan.topology == TOPOLOGY_SERIAL_ONE_DEV ? "bridging back out of"
                                                                  : "capturing on";
    if (!common.quiet)
        console_message("%s %s with %d workers; Ctrl-C to stop", what,
                        plan.topology == TOPOLOGY_SERIAL_TWO_DEV ? (plan.devices[0] + " <-> " + plan.devices[1]).c_str()
                                                                 : plan.devices[0].c_str(),
                        workers);
    const backend &be = *g_live_be;
    const double t0 = monotonic_seconds();
    double next_tick = 1.0;
    uint64_t last_frames = 0;
    for (;;) {
        double now = monotonic_seconds() - t0;
        // libpcap's drop figure is refreshed by the capture thread that sees
        // a request: ask often, so that a burst's drops are seen soon.
        be.dl_io_get_lib_drop_num();
        double until = std::min(next_tick, now + LIB_DROP_REQUEST_S);
        if (o.duration > 0 && o.duration < until)
            until = o.duration;
        std::string why = run_wait(until - now);
        if (why == "end")
            why = "count";
        if (!why.empty()) {
            secs = monotonic_seconds() - t0;
            return why;
        }
        now = monotonic_seconds() - t0;
        if (o.duration > 0 && now >= o.duration) {
            secs = now;
            return "duration";
        }
        if (now >= next_tick) {
            const uint64_t frames = stats_frames(g_live->stats);
            char line[256];
            snprintf(line, sizeof line, "%s: %llu frames/s, %llu frames, %ld dropped", device_list(plan).c_str(),
                     (unsigned long long)(frames - last_frames), (unsigned long long)frames,
                     app_drops_so_far(be, workers) + be.dl_io_get_lib_drop_num());
            console_progress(line);
            last_frames = frames;
            next_tick += 1.0;
        }
    }
}

std::string direction_text(const json_doc &tot, int d)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%llu forwarded, %llu not sent, %llu refused",
             (unsigned long long)tot["forwarded"][d].get<uint64_t>(),
             (unsigned long long)tot["forward_failed"][d].get<uint64_t>(),
             (unsigned long long)tot["refused"][d].get<uint64_t>());
    std::string s = buf;
    if (tot.contains("passed_uninspected") && tot["passed_uninspected"][d].get<uint64_t>() > 0)
        s += ", " + std::to_string(tot["passed_uninspected"][d].get<uint64_t>()) + " of them passed without inspection";
    const std::string reason = tot["forward_errors"][d].get<std::string>();
    if (!reason.empty())
        s += " (" + reason + ")";
    return s;
}

void print_live(const json_doc &doc, FILE *out)
{
    const std::string by = doc["stopped_by"].get<std::string>();
    fprintf(out, "\n%s %s with %zu workers, %s\n", doc["command"].get<std::string>().c_str(),
            doc["devices"].size() == 2
                ? (doc["devices"][0].get<std::string>() + " and " + doc["devices"][1].get<std::string>()).c_str()
                : doc["devices"][0].get<std::string>().c_str(),
            doc["workers"].size(), by == "failed" ? "stopped by a capture error" : ("stopped by " + by).c_str());
    stats_print(doc, out);
    const auto &tot = doc["totals"];
    if (tot.contains("forwarded")) {
        if (doc["topology"]["name"] == "one-arm")
            fprintf(out, "in-line on one device: %s (back out)\n", direction_text(tot, 0).c_str());
        else
            fprintf(out, "in-line: up->down %s; down->up %s\n", direction_text(tot, 0).c_str(),
                    direction_text(tot, 1).c_str());
    }
    // The device's own counters: frames that no protocol of this host took
    // (an EtherType it does not speak, IPv6 on a device without it) count as
    // received and dropped, though the capture has them. Said only when
    // they moved, and for what they are.
    for (auto &[dev, c] : doc["device_drops"].items()) {
        const long rx = c["rx_dropped"].get<long>(), tx = c["tx_dropped"].get<long>();
        if (rx != 0)
            fprintf(out, "%s: the kernel counted %ld received frames that no protocol here took (rx_dropped; the "
                         "capture has them, they are not capture losses)\n",
                    dev.c_str(), rx);
        if (tx != 0)
            fprintf(out, "%s: the kernel dropped %ld frames it was to send (tx_dropped)\n", dev.c_str(), tx);
    }
    for (const auto &d : doc["capture_plan"])
        fprintf(out, "ran: %s\n", d["line"].get<std::string>().c_str());
    if (tot["frames"].get<uint64_t>() == 0)
        fprintf(out, "capture-to-callback latency: no frames\n");
    else
        fprintf(out, "capture-to-callback latency: p50 <= %.0f us, p99 <= %.0f us\n",
                doc["latency_us"]["p50"].get<double>(), doc["latency_us"]["p99"].get<double>());
    const uint64_t after = tot["after_stop"].get<uint64_t>();
    if (after > 0)
        fprintf(out, "%llu frames reached the callback after the stop: not counted above%s\n",
                (unsigned long long)after, tot.contains("forwarded") ? ", none forwarded" : "");
}

// The summary, once counting has stopped. The -w files are closed
// here: each one left incomplete is a line in problems.
json_doc summary(const live_plan &plan, const std::string &stopped_by, double secs, std::vector<std::string> &problems)
{
    live_state &s = *g_live;
    const backend &be = *g_live_be;
    // A request is served by the capture thread: by its next frame, or
    // within a few tens of milliseconds on a quiet link. Ask, give it a
    // moment, ask again; the frames of that moment are counted still, and
    // counting stops only then (what comes after it is the few frames of
    // the time the summary takes to make).
    be.dl_io_get_lib_drop_num();
    usleep(100 * 1000);
    const long lib_drops = be.dl_io_get_lib_drop_num();
    const short_frame_counts uncounted = short_frames_stop();
    stats_stop(s.stats);

    json_doc doc = report_document();
    doc["stopped_by"] = stopped_by;
    doc["devices"] = plan.devices;
    doc["topology"] = {{"name", topology_name(plan.topology)}, {"mode", plan.topology}};
    doc["capture_plan"] = s.capture_plan;
    stats_summary(doc, s.stats, secs, be.dl_io_get_app_drop_num, lib_drops, report_ctx().json);
    auto &tot = doc["totals"];
    if (uncounted.skipped >= 0)
        tot["frames_skipped"] = uncounted.skipped;
    if (uncounted.longer_than_slot >= 0)
        tot["frames_longer_than_slot"] = uncounted.longer_than_slot;
    uint64_t after = 0, past_count = 0, failed[2] = {}, passed[2] = {};
    int err[2] = {};
    for (int t = 0; t < s.stats.nworkers; t++) {
        after += s.stats.gates[t].after_stop.load(std::memory_order_relaxed);
        past_count += s.stats.gates[t].past_count.load(std::memory_order_relaxed);
        for (int d = 0; d < 2; d++) {
            passed[d] += s.forward[t].passed[d].load(std::memory_order_relaxed);
            if (s.backend_forwards) {
                int e = 0;
                const long n = be.dl_io_get_forward_fail_num(t, (unsigned char)d, &e);
                if (n > 0) {
                    failed[d] += (uint64_t)n;
                    err[d] = e;
                }
                continue;
            }
            failed[d] += s.forward[t].failed[d].load(std::memory_order_relaxed);
            if (int e = s.forward[t].last_errno[d].load(std::memory_order_relaxed))
                err[d] = e;
        }
    }
    if (s.in_line) {
        if (!tot.contains("accepted")) {
            tot["accepted"] = {0, 0};
            tot["refused"] = {0, 0};
        }
        const uint64_t acc[2] = {tot["accepted"][0].get<uint64_t>(), tot["accepted"][1].get<uint64_t>()};
        // What the back end could not send is of the accepted and the passed.
        tot["forwarded"] = {acc[0] + passed[0] - failed[0], acc[1] + passed[1] - failed[1]};
        tot["passed_uninspected"] = {passed[0], passed[1]};
        tot["forward_failed"] = {failed[0], failed[1]};
        tot["forward_errors"] = {err[0] ? strerror(err[0]) : "", err[1] ? strerror(err[1]) : ""};
    }
    tot["after_stop"] = after;
    if (s.count.count > 0)
        tot["past_count"] = past_count;
    json_doc devs = json_doc::object();
    for (size_t i = 0; i < plan.devices.size() && i < s.drops_at_start.size(); i++) {
        const device_drops now = read_device_drops(plan.devices[i]), &then = s.drops_at_start[i];
        if (now.found && then.found)
            devs[plan.devices[i]] = {{"rx_dropped", now.rx - then.rx}, {"tx_dropped", now.tx - then.tx}};
    }
    doc["device_drops"] = devs;
    doc["latency_us"] = {{"p50", (double)host_latency_quantile_us(0.50)},
                         {"p99", (double)host_latency_quantile_us(0.99)},
                         {"note", "capture time stamp to the work time stamp, upper edge of a power-of-two bucket"}};
    if (s.stats.split != nullptr) {
        for (auto &p : worker_files_close(s.split))
            problems.push_back(p);
        doc["split"] = worker_files_json(s.split);
    }
    return doc;
}

// Step 6: the report; its status.
int report_live(const live_plan &plan, const std::string &stopped_by, double secs)
{
    std::vector<std::string> problems;
    json_doc doc = summary(plan, stopped_by, secs, problems);
    if (std::string p = stats_conversations_problem(doc); !p.empty())
        problems.push_back(p);
    if (worker_files_reader_gone(g_live->split))
        return report_status_of("stdout closed", 0);
    // A signal is how a live run is meant to end: that is success here.
    return report_emit_problems(doc, print_live, problems, PKTIO_EXIT_DONE);
}

// The device that made the capture fail, in words. A device that is only
// set down does not end a capture (it resumes when the device is up again).
std::string capture_failure(const live_plan &plan)
{
    for (const auto &d : plan.devices)
        if (if_nametoindex(d.c_str()) == 0)
            return d + ": the device is gone (removed, renamed or moved to another namespace); the capture stopped";
    std::string why = console_backend_capture_error();
    if (why.empty())
        why = console_last_backend_line();
    return device_list(plan) + ": the capture failed: " + why;
}

// A capture error ends the process inside the back end (status 1), after
// its "pcap err" line: the run's exit handler (run_control.h) calls this to
// report it, naming the device, with the summary of what was delivered
// before it.
void failed_while_running()
{
    std::vector<std::string> problems;
    json_doc doc = summary(*g_plan, "failed", monotonic_seconds() - g_t0, problems);
    const std::string error = capture_failure(*g_plan);
    if (!report_ctx().json)
        report_emit(doc, print_live, PKTIO_EXIT_FAILED);
    for (const auto &p : problems)
        console_message("%s", p.c_str());
    report_failure(PKTIO_EXIT_FAILED, error, &doc);
}

} // namespace

void add_live_options(CLI::App *cmd, live_options &o, common_options &common)
{
    add_run_options(cmd, o.workers, o.filter, o.filter_file, o.queue, o.count,
                    "stop after this many frames reached the callback");
    cmd->add_option("--duration", o.duration, "stop after this many seconds")->check(number_above_zero("duration"));
    cmd->add_option("--polling", o.polling,
                    "capture loop: 0 blocks (no idle calls), >0 polls without blocking, "
                    "<0 blocks with a read timeout; both non-zero forms run the idle hook when quiet")
        ->capture_default_str();
    auto *rtc = cmd->add_flag("--run-to-completion", o.run_to_completion,
                              "each worker reads its own socket of each device and is called back there, no capture "
                              "thread (sets PACKET_IO_RUN_TO_COMPLETION=1; the default)");
    auto *hand = cmd->add_flag("--hand-off", o.hand_off,
                               "capture threads read the devices and hand each frame to its worker's queue (sets "
                               "PACKET_IO_RUN_TO_COMPLETION=0)");
    rtc->excludes(hand);
    cmd->add_option("--capture-threads", o.capture_threads,
                    "capture threads per device, 1 to 16 (sets PACKET_IO_CAPTURE_THREADS; default: one per receive "
                    "queue of the device, at most one per CPU and 16)")
        ->check(whole_number_in(1, PKTIO_CAPTURE_THREADS_MAX, "capture thread count"));
    add_write_options(cmd, o.out, o.force);
    add_output_options(cmd, common);
    add_worker_table_options(cmd, common);
    add_tcpdump_flags(cmd, common);
}

int live_run(const common_options &common, const live_options &o, const live_plan &given)
{
    // The devices as numbers of pktio -D resolved (tcpdump -i N); kept for
    // the life of the process, as the back end's threads may read it.
    live_plan &plan = *new live_plan(given);
    g_plan = &plan; // reachable for the life of the process, from a store that is read

    for (auto &d : plan.devices) {
        std::string err;
        if (!resolve_device_number(d, err))
            return report_usage(err);
    }
    std::string filter;
    int linktype = DLT_EN10MB, workers = 0;
    double secs = 0;
    run_recipe r;
    r.verbosity = console_verbosity(common);
    r.check = [&] { return check_live(common, o, plan, filter, linktype, workers); };
    r.prepare = [&] { return prepare_live(common, o, plan, linktype, workers); };
    r.start = [&] { return start_live(o, plan, filter, workers); };
    r.watch = [&] { return watch_live(common, o, plan, workers, secs); };
    r.report = [&](const std::string &stopped_by) { return report_live(plan, stopped_by, secs); };
    r.be = g_live_be = new backend;
    r.subject = device_list(plan) + ": ";
    r.failed_while_running = failed_while_running;
    return run_recipe_run(r);
}
