// The run on live devices that pktio capture and pktio bridge share, as a
// recipe: check the plan, load the back end and make its settings, start it,
// watch it until something ends the run, then report.
#include "live_run.h"
#include "host_services.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend.h"
#include "console.h"
#include "host_util.h"
#include "packet_io_services.h"
#include "report.h"
#include "run_control.h"
#include "run_stats.h"

namespace {

constexpr double LIB_DROP_REQUEST_S = 0.01; // how often libpcap's drop figure is asked for

struct live_state {
    run_stats stats;
    std::atomic<uint64_t> claimed{0}; // --count: frames claimed so far
    uint64_t count = 0;
    int (*verdict)(const raw_pkt_t *) = nullptr;
    bool in_line = false;
};

// Never freed: workers may still run while the process ends.
live_state *g_live = nullptr;
backend *g_live_be = nullptr;
const live_plan *g_plan = nullptr;
double g_t0 = 0;
std::atomic<bool> g_running{false}, g_reported{false};

int on_live_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    live_state &s = *g_live;
    const int verdict = s.verdict ? s.verdict(pkt) : 0;
    if (!stats_enter(s.stats, t))
        return verdict;
    bool counted = true;
    if (s.count > 0) {
        uint64_t n = s.claimed.fetch_add(1, std::memory_order_relaxed);
        counted = n < s.count;
        if (n + 1 == s.count)
            run_notify_done();
    }
    if (counted) {
        stats_count_frame(s.stats, pkt, t);
        if (s.in_line) {
            worker_stats &w = s.stats.workers[t];
            (verdict == 1 ? w.accepted : w.refused)[dir & 1].fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        s.stats.gates[t].after_stop.fetch_add(1, std::memory_order_relaxed);
    }
    stats_leave(s.stats, t);
    return verdict;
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

// Step 1: what the user can fix, before anything is loaded. 0 or the status.
int check_plan(const live_options &o, const live_plan &plan, std::string &filter)
{
    std::string err;
    if (!resolve_filter(o.filter, o.filter_file, plan.expression, filter, err))
        return report_usage(err);
    for (const auto &d : plan.devices) {
        // The workers' packet-socket addresses hold 13 characters of a name;
        // the back end ends the process on a longer one.
        if (d.empty() || d.size() > 13)
            return report_usage("device name '" + d + "' is " + (d.empty() ? "empty" : "too long") +
                                " (1 to 13 characters)");
    }
    if (!filter.empty()) {
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 16384);
        bpf_program prog;
        if (pcap_compile(dead, &prog, filter.c_str(), 1, 0) < 0) {
            err = "filter '" + filter + "' does not compile: " + pcap_geterr(dead);
            pcap_close(dead);
            return report_usage(err);
        }
        pcap_freecode(&prog);
        pcap_close(dead);
    }
    if (!check_raw_socket_capability(err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    return 0;
}

// Step 2: the back end loaded, set and initialised. 0 or the status.
int start_backend(const common_options &common, const live_options &o, const live_plan &plan,
                  const std::string &filter, int workers)
{
    std::string err;
    g_live_be = new backend;
    backend &be = *g_live_be;
    if (!backend_load(be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (!be.dl_io_init || !be.dl_io_run || !be.dl_io_get_app_drop_num || !be.dl_io_get_lib_drop_num)
        return report_failure(PKTIO_EXIT_FAILED, be.path + " lacks the live capture functions");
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
    // dl_io_run parks its thread for good; it returns only when it refuses.
    std::thread([] {
        g_live_be->dl_io_run();
        run_notify_failed();
    }).detach();
    return 0;
}

// Step 3: waits for the end of the run, showing the rate line on a
// terminal. Returns what stopped it.
std::string watch(const live_options &o, const live_plan &plan, int workers, double &secs)
{
    const backend &be = *g_live_be;
    const double t0 = monotonic_seconds();
    double next_tick = 1.0;
    uint64_t last_frames = 0;
    for (;;) {
        double now = monotonic_seconds() - t0;
        // libpcap's drop figure is refreshed only by a frame captured after a
        // request: ask often, so that drops in a burst are seen by a later
        // frame of it rather than left stale once the link goes quiet.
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

void print_live(const json_doc &doc, FILE *out)
{
    fprintf(out, "\n%s %s with %zu workers, stopped by %s\n", doc["command"].get<std::string>().c_str(),
            doc["devices"].size() == 2
                ? (doc["devices"][0].get<std::string>() + " and " + doc["devices"][1].get<std::string>()).c_str()
                : doc["devices"][0].get<std::string>().c_str(),
            doc["workers"].size(), doc["stopped_by"].get<std::string>().c_str());
    stats_print(doc, out);
    fprintf(out, "capture-to-callback latency: p50 <= %.0f us, p99 <= %.0f us\n",
            doc["latency_us"]["p50"].get<double>(), doc["latency_us"]["p99"].get<double>());
    const uint64_t after = doc["totals"]["after_stop"].get<uint64_t>();
    if (after > 0)
        fprintf(out, "%llu frames reached the callback after the stop and are not counted above\n",
                (unsigned long long)after);
}

// Step 4: the summary, once counting has stopped.
json_doc summary(const live_plan &plan, const std::string &stopped_by, double secs)
{
    live_state &s = *g_live;
    const backend &be = *g_live_be;
    stats_stop(s.stats);
    // A request is served by the next captured frame: ask, give the capture
    // threads a moment, ask again. On a quiet link the figure stays the last
    // one sampled.
    be.dl_io_get_lib_drop_num();
    usleep(100 * 1000);
    const long lib_drops = be.dl_io_get_lib_drop_num();

    json_doc doc = report_document();
    doc["stopped_by"] = stopped_by;
    doc["devices"] = plan.devices;
    doc["topology"] = {{"name", topology_name(plan.topology)}, {"mode", plan.topology}};
    stats_summary(doc, s.stats, secs, be.dl_io_get_app_drop_num, lib_drops, report_ctx().json);
    auto &tot = doc["totals"];
    if (s.in_line && !tot.contains("accepted")) {
        tot["accepted"] = {0, 0};
        tot["refused"] = {0, 0};
    }
    uint64_t after = 0;
    for (int t = 0; t < s.stats.nworkers; t++)
        after += s.stats.gates[t].after_stop.load(std::memory_order_relaxed);
    tot["after_stop"] = after;
    doc["latency_us"] = {{"p50", (double)host_latency_quantile_us(0.50)},
                         {"p99", (double)host_latency_quantile_us(0.99)},
                         {"note", "capture time stamp to the work time stamp, upper edge of a power-of-two bucket"}};
    return doc;
}

// A capture error ends the process inside the back end (status 1), after
// its "pcap err" line: report it with what was counted before it.
void at_exit()
{
    if (!g_running.load() || g_reported.exchange(true))
        return;
    json_doc doc = summary(*g_plan, "failed", monotonic_seconds() - g_t0);
    std::string why = console_last_backend_line();
    if (why.rfind("pcap err, ", 0) == 0)
        why.erase(0, 10);
    report_failure(PKTIO_EXIT_FAILED, device_list(*g_plan) + ": the capture failed: " + why, &doc);
}

// The workers and capture threads still run: end without running
// destructors under their feet.
[[noreturn]] void finish(int status)
{
    g_reported.store(true);
    console_finish();
    fflush(nullptr);
    _exit(status);
}

} // namespace

void add_live_options(CLI::App *cmd, live_options &o, common_options &common)
{
    cmd->add_option("--workers", o.workers, "worker threads (default: one per CPU, at most 128)")
        ->check(CLI::Range(1, PKTIO_MAX_WORKERS));
    cmd->add_option("--filter", o.filter, "libpcap filter expression for the capture");
    cmd->add_option("-F", o.filter_file, "read the filter expression from this file");
    cmd->add_option("--queue", o.queue, "queue depth per worker")->check(CLI::Range(1, 100000000))->capture_default_str();
    cmd->add_option("--duration", o.duration, "stop after this many seconds")->check(CLI::PositiveNumber);
    cmd->add_option("-c,--count", o.count, "stop after this many frames reached the callback")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--polling", o.polling,
                    "capture loop: 0 blocks (no idle calls), >0 polls without blocking, "
                    "<0 blocks with a read timeout; both non-zero forms run the idle hook when quiet")
        ->capture_default_str();
    add_output_options(cmd, common);
}

int live_run(const common_options &common, const live_options &o, const live_plan &plan)
{
    std::string filter;
    report_ctx().options = {{"devices", plan.devices}, {"workers", o.workers}, {"queue", o.queue},
                            {"filter", filter},        {"duration", o.duration}, {"count", o.count},
                            {"polling", o.polling}};
    if (int status = check_plan(o, plan, filter))
        return status;
    report_ctx().options["filter"] = filter;
    const int workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);
    report_ctx().options["workers"] = workers;

    g_live = new live_state;
    live_state &s = *g_live;
    s.stats.nworkers = workers;
    s.count = o.count;
    s.verdict = plan.verdict;
    s.in_line = (plan.topology & TOPOLOGY_SERIAL_BIT) != 0;

    run_block_signals();
    g_plan = &plan;
    atexit(at_exit);
    console_start(common.quiet);
    if (int status = start_backend(common, o, plan, filter, workers))
        return status;
    g_t0 = monotonic_seconds();
    g_running.store(true);

    const char *what = plan.topology == TOPOLOGY_SERIAL_TWO_DEV   ? "bridging"
                       : plan.topology == TOPOLOGY_SERIAL_ONE_DEV ? "bridging back out of"
                                                                  : "capturing on";
    if (!common.quiet)
        console_message("%s %s with %d workers; Ctrl-C to stop", what,
                        plan.topology == TOPOLOGY_SERIAL_TWO_DEV ? (plan.devices[0] + " <-> " + plan.devices[1]).c_str()
                                                                 : plan.devices[0].c_str(),
                        workers);

    double secs = 0;
    const std::string stopped_by = watch(o, plan, workers, secs);
    console_progress("");
    if (stopped_by == "stdout closed")
        finish(report_status_of(stopped_by, 0));
    if (stopped_by == "failed")
        finish(report_failure(PKTIO_EXIT_FAILED, device_list(plan) + ": the back end would not run: " +
                                                     console_last_backend_line()));
    json_doc doc = summary(plan, stopped_by, secs);
    // A signal is how a live run is meant to end: that is success here.
    finish(report_emit(doc, print_live, PKTIO_EXIT_DONE));
}
