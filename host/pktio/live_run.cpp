// The run on live devices that pktio capture and pktio bridge share.
//
// Signals: SIGINT and SIGTERM (the user), SIGUSR1 (a worker delivered the
// last frame of --count) and SIGUSR2 (dl_io_run gave its thread back) are
// blocked before the back end starts any thread, so that every thread
// inherits the mask, and the main thread takes them with sigtimedwait. That
// ends a run at once even on a quiet link, and the wait's timeout paces the
// rate line. Nothing is done in a signal handler.
#include "live_run.h"
#include "host_services.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend.h"
#include "host_util.h"
#include "packet_io_services.h"
#include "run_stats.h"

namespace {

constexpr double LIB_DROP_REQUEST_S = 0.01; // how often libpcap's drop figure is asked for

// A worker is inside the counting part of the callback while busy is 1; the
// main thread stops counting by setting stopping and then waiting until no
// worker is busy. Both sides store, then load the other's word, so both use
// sequential consistency: either the worker sees stopping, or the main
// thread sees busy and waits.
struct alignas(64) worker_gate {
    std::atomic<int> busy{0};
    std::atomic<uint64_t> after_stop{0}; // frames delivered once counting stopped
};

struct live_state {
    run_stats stats;
    worker_gate gates[PKTIO_MAX_WORKERS];
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> claimed{0}; // --count: frames claimed so far
    uint64_t count = 0;
    int (*verdict)(const raw_pkt_t *) = nullptr;
    bool in_line = false;
    pthread_t main_thread{};
};

// Never freed: workers may still run while the process ends.
live_state *g_live = nullptr;
backend *g_live_be = nullptr;

int on_live_frame(const raw_pkt_t *pkt, unsigned char dir, int t)
{
    live_state &s = *g_live;
    worker_gate &g = s.gates[t];
    const int verdict = s.verdict ? s.verdict(pkt) : 0;

    g.busy.store(1, std::memory_order_seq_cst);
    bool counted = !s.stopping.load(std::memory_order_seq_cst);
    if (counted && s.count > 0) {
        uint64_t n = s.claimed.fetch_add(1, std::memory_order_relaxed);
        counted = n < s.count;
        if (n + 1 == s.count)
            pthread_kill(s.main_thread, SIGUSR1);
    }
    if (counted) {
        stats_count_frame(s.stats, pkt, t);
        if (s.in_line) {
            worker_stats &w = s.stats.workers[t];
            (verdict == 1 ? w.accepted : w.refused)[dir & 1].fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        g.after_stop.fetch_add(1, std::memory_order_relaxed);
    }
    g.busy.store(0, std::memory_order_release);
    return verdict;
}

double seconds_since(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) / 1e9;
}

uint64_t frames_so_far(const live_state &s)
{
    uint64_t n = 0;
    for (int t = 0; t < s.stats.nworkers; t++)
        n += s.stats.workers[t].frames.load(std::memory_order_relaxed);
    return n;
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

bool check_plan(const live_options &o, const live_plan &plan, int &workers)
{
    for (const auto &d : plan.devices) {
        // The workers' packet-socket addresses hold 13 characters of a name;
        // the back end ends the process on a longer one.
        if (d.empty() || d.size() > 13) {
            fprintf(stderr, "pktio: device name '%s' is %s (1 to 13 characters)\n", d.c_str(),
                    d.empty() ? "empty" : "too long");
            return false;
        }
    }
    if (!o.filter.empty()) {
        pcap_t *dead = pcap_open_dead(DLT_EN10MB, 16384);
        bpf_program prog;
        if (pcap_compile(dead, &prog, o.filter.c_str(), 1, 0) < 0) {
            fprintf(stderr, "pktio: filter '%s' does not compile: %s\n", o.filter.c_str(), pcap_geterr(dead));
            pcap_close(dead);
            return false;
        }
        pcap_freecode(&prog);
        pcap_close(dead);
    }
    workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);
    return true;
}

} // namespace

void add_live_options(CLI::App *cmd, live_options &o, common_options &common)
{
    cmd->add_option("--workers", o.workers, "worker threads (default: one per CPU, at most 128)")
        ->check(CLI::Range(1, PKTIO_MAX_WORKERS));
    cmd->add_option("--filter", o.filter, "libpcap filter expression for the capture");
    cmd->add_option("--queue", o.queue, "queue depth per worker")->check(CLI::Range(1, 100000000));
    cmd->add_option("--duration", o.duration, "stop after this many seconds")->check(CLI::PositiveNumber);
    cmd->add_option("--count", o.count, "stop after this many frames reached the callback")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--polling", o.polling,
                    "capture loop: 0 blocks (no idle calls), >0 polls without blocking, "
                    "<0 blocks with a read timeout; both non-zero forms run the idle hook when quiet");
    cmd->add_flag("--json", common.json, "print one JSON document");
}

int live_run(const common_options &common, const live_options &o, const live_plan &plan)
{
    int workers = 0;
    if (!check_plan(o, plan, workers))
        return 2;
    std::string err;
    if (!check_raw_socket_capability(err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    g_live_be = new backend;
    backend &be = *g_live_be;
    if (!backend_load(be, common.backend_path, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (!be.dl_io_init || !be.dl_io_run || !be.dl_io_get_app_drop_num || !be.dl_io_get_lib_drop_num) {
        fprintf(stderr, "pktio: %s lacks the live capture functions\n", be.path.c_str());
        return 1;
    }

    g_live = new live_state;
    live_state &s = *g_live;
    s.stats.nworkers = workers;
    s.count = o.count;
    s.verdict = plan.verdict;
    s.in_line = (plan.topology & TOPOLOGY_SERIAL_BIT) != 0;
    s.main_thread = pthread_self();

    FILE *out = common.json ? json_output_stream() : stdout;

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&sigs, sig);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    g_PollingFunNum = o.polling;
    int set = be.dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE) | be.dl_io_set_topology_mode(plan.topology) |
              be.dl_io_set_work_thread_num(workers) | be.dl_io_set_cap_buf_queue(o.queue) |
              be.dl_io_set_capture_filter(o.filter.c_str());
    if (plan.devices.size() == 2)
        set |= be.dl_io_set_capdev_serial(plan.devices[0].c_str(), plan.devices[1].c_str());
    else
        set |= be.dl_io_set_capdev_parallel(plan.devices[0].c_str());
    if (set != 0) {
        fprintf(stderr, "pktio: the back end refused a setting (workers %d, queue %d, filter '%s')\n", workers,
                o.queue, o.filter.c_str());
        return 2;
    }
    be.dl_io_register_cb(on_live_frame);
    // Live frames carry the kernel's capture time: the work stamp then tells
    // how long a frame waited between the wire and the callback.
    g_host_latency_enabled.store(true, std::memory_order_relaxed);
    if (be.dl_io_init(0, nullptr) != 0) {
        fflush(stdout);
        fprintf(stderr, "pktio: cannot %s on %s: the back end could not open it (its message above says why)\n",
                plan.command, device_list(plan).c_str());
        return 1;
    }

    // dl_io_run parks its thread for good; it returns only when it refuses.
    std::thread([main = s.main_thread] {
        g_live_be->dl_io_run();
        pthread_kill(main, SIGUSR2);
    }).detach();

    const char *what = plan.topology == TOPOLOGY_SERIAL_TWO_DEV   ? "bridging"
                       : plan.topology == TOPOLOGY_SERIAL_ONE_DEV ? "bridging back out of"
                                                                  : "capturing on";
    fprintf(stderr, "pktio: %s %s with %d workers; Ctrl-C to stop\n", what,
            plan.topology == TOPOLOGY_SERIAL_TWO_DEV ? (plan.devices[0] + " <-> " + plan.devices[1]).c_str()
                                                     : plan.devices[0].c_str(),
            workers);

    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const bool rate_line = isatty(STDERR_FILENO) != 0;
    bool rate_shown = false;
    double next_tick = 1.0;
    uint64_t last_frames = 0;
    std::string stopped_by;
    for (;;) {
        double now = seconds_since(t0);
        // libpcap's drop figure is refreshed only by a frame captured after a
        // request: ask often, so that drops in a burst are seen by a later
        // frame of it rather than left stale once the link goes quiet.
        be.dl_io_get_lib_drop_num();
        double until = std::min(next_tick, now + LIB_DROP_REQUEST_S);
        if (o.duration > 0 && o.duration < until)
            until = o.duration;
        double wait = until > now ? until - now : 0;
        timespec ts{(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        siginfo_t info;
        int sig = sigtimedwait(&sigs, &info, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            stopped_by = sig == SIGINT ? "SIGINT" : "SIGTERM";
            break;
        }
        if (sig == SIGUSR1) {
            stopped_by = "count";
            break;
        }
        if (sig == SIGUSR2) {
            fflush(stdout);
            fprintf(stderr, "pktio: the back end would not run (its message above says why)\n");
            fflush(nullptr);
            _exit(1);
        }
        if (sig < 0 && errno != EAGAIN)
            continue; // EINTR
        now = seconds_since(t0);
        if (o.duration > 0 && now >= o.duration) {
            stopped_by = "duration";
            break;
        }
        if (now >= next_tick) {
            long lib = be.dl_io_get_lib_drop_num();
            uint64_t frames = frames_so_far(s);
            if (rate_line) {
                fprintf(stderr, "\r%s: %llu frames/s, %llu frames, %ld dropped\033[K", device_list(plan).c_str(),
                        (unsigned long long)(frames - last_frames), (unsigned long long)frames,
                        app_drops_so_far(be, workers) + lib);
                rate_shown = true;
            }
            last_frames = frames;
            next_tick += 1.0;
        }
    }
    const double secs = seconds_since(t0);

    s.stopping.store(true, std::memory_order_seq_cst);
    for (int t = 0; t < workers; t++)
        while (s.gates[t].busy.load(std::memory_order_seq_cst) != 0)
            sched_yield();

    // A request is served by the next captured frame: ask, give the capture
    // threads a moment, ask again. On a quiet link the figure stays the last
    // one sampled.
    be.dl_io_get_lib_drop_num();
    usleep(100 * 1000);
    long lib_drops = be.dl_io_get_lib_drop_num();

    if (rate_shown)
        fprintf(stderr, "\n");
    auto doc = stats_summary(s.stats, secs, true, be.dl_io_get_app_drop_num, lib_drops, common.json);
    uint64_t after = 0;
    for (int t = 0; t < workers; t++)
        after += s.gates[t].after_stop.load(std::memory_order_relaxed);
    auto &tot = doc["totals"];
    if (s.in_line && !tot.contains("accepted")) {
        tot["accepted"] = {0, 0};
        tot["refused"] = {0, 0};
    }
    tot["after_stop"] = after;
    doc["latency_us"] = {{"p50", host_latency_quantile_us(0.50)}, {"p99", host_latency_quantile_us(0.99)},
                         {"note", "capture time stamp to the work time stamp, upper edge of a power-of-two bucket"}};
    doc["command"] = plan.command;
    doc["devices"] = plan.devices;
    doc["topology"] = plan.topology;
    doc["stopped_by"] = stopped_by;

    fflush(stdout);
    if (common.json) {
        fprintf(out, "%s\n", doc.dump(2).c_str());
    } else {
        fprintf(out, "\n%s %s with %d workers, stopped by %s\n", plan.command, device_list(plan).c_str(), workers,
                stopped_by.c_str());
        stats_print(doc, out);
        fprintf(out, "capture-to-callback latency: p50 <= %.0f us, p99 <= %.0f us\n",
                doc["latency_us"]["p50"].get<double>(), doc["latency_us"]["p99"].get<double>());
        if (after > 0)
            fprintf(out, "%llu frames reached the callback after the stop and are not counted above\n",
                    (unsigned long long)after);
    }
    // The workers and capture threads still run: end here, without running
    // destructors under their feet.
    fflush(nullptr);
    _exit(0);
}
