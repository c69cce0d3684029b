// The run on live devices that pktio capture and pktio bridge share.
//
// Signals: SIGINT and SIGTERM (the user), SIGUSR1 (a worker delivered the
// last frame of --count) and SIGUSR2 (dl_io_run gave its thread back) are
// blocked before the back end starts any thread, so that every thread
// inherits the mask, and the main thread takes them with sigtimedwait. That
// ends a run at once even on a quiet link, and the wait's timeout paces the
// rate line. Nothing is done in a signal handler.
//
// In-line, pktio forwards each accepted frame itself (dl_forward_pkt, on the
// worker, inside the callback) and counts the send's result: a frame counts
// as forwarded only when the kernel took it. Once the run is stopped nothing
// more is forwarded, so what arrives downstream is what the summary says.
#include "live_run.h"
#include "host_services.h"

#include <errno.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "backend.h"
#include "host_util.h"
#include "packet_io_services.h"
#include "run_stats.h"
#include "worker_files.h"

namespace {

constexpr double LIB_DROP_REQUEST_S = 0.01; // how often libpcap's drop figure is asked for
// The back end's live snapshot lengths: in-line handles take whole frames.
constexpr int CAPTURE_SNAPLEN = 16384, INLINE_SNAPLEN = 262144;
// A packet-socket address holds 13 characters of a device name.
constexpr size_t DEV_NAME_MAX = 13;

// A worker is inside the counting part of the callback while busy is 1; the
// main thread stops counting by setting stopping and then waiting until no
// worker is busy. Both sides store, then load the other's word, so both use
// sequential consistency: either the worker sees stopping, or the main
// thread sees busy and waits.
struct alignas(64) worker_gate {
    std::atomic<int> busy{0};
    std::atomic<uint64_t> after_stop{0}; // frames delivered once counting stopped (never forwarded)
    // In-line: accepted frames whose send failed, by direction, and the
    // error of the last such send.
    std::atomic<uint64_t> forward_failed[2] = {};
    std::atomic<int> forward_errno[2] = {};
};

// A device's own drop counters, as the kernel keeps them.
struct device_drops {
    long rx = 0, tx = 0;
    bool found = false;
};

struct live_state {
    run_stats stats;
    worker_files split;
    worker_gate gates[PKTIO_MAX_WORKERS];
    std::atomic<bool> stopping{false};
    std::atomic<bool> reporting{false}; // the summary is being made (by the main thread or at exit)
    std::atomic<uint64_t> claimed{0};   // --count: frames claimed so far
    uint64_t count = 0;
    int (*verdict)(const raw_pkt_t *) = nullptr;
    bool in_line = false;
    pthread_t main_thread{};
    timespec t0{};
    std::vector<device_drops> drops_at_start;
};

// Never freed: workers may still run while the process ends.
live_state *g_live = nullptr;
backend *g_live_be = nullptr;
const common_options *g_common = nullptr;
const live_plan *g_plan = nullptr;
FILE *g_out = stdout;
int g_workers = 0;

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
            const int d = dir & 1;
            if (verdict == 1) {
                w.accepted[d].fetch_add(1, std::memory_order_relaxed);
                int sent = g_live_be->dl_forward_pkt(t, static_cast<const unsigned char *>(pkt->raw_pkt_data),
                                                     pkt->raw_pkt_len, dir);
                if (sent < 0) {
                    g.forward_errno[d].store(errno, std::memory_order_relaxed);
                    g.forward_failed[d].fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                w.refused[d].fetch_add(1, std::memory_order_relaxed);
            }
        }
    } else {
        g.after_stop.fetch_add(1, std::memory_order_relaxed);
    }
    g.busy.store(0, std::memory_order_release);
    return 0; // forwarded above, where the send's result is seen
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

// ---- before the back end starts ------------------------------------------------------

bool check_device_names(const live_plan &plan)
{
    for (const auto &d : plan.devices) {
        // The workers' packet-socket addresses hold 13 characters of a name.
        if (d.empty() || d.size() > DEV_NAME_MAX) {
            fprintf(stderr, "pktio: device name '%s' is %s (1 to %zu characters)\n", d.c_str(),
                    d.empty() ? "empty" : "too long", DEV_NAME_MAX);
            return false;
        }
    }
    return true;
}

// The link type the filter and --drop run on: the up device's. A device
// that cannot be opened is left to the back end, which says why.
int live_link_type(const live_plan &plan)
{
    int linktype = DLT_EN10MB;
    std::string ignored;
    if (!device_link_type(plan.devices[0], linktype, ignored))
        return DLT_EN10MB;
    for (size_t i = 1; i < plan.devices.size(); i++) {
        int other;
        if (device_link_type(plan.devices[i], other, ignored) && other != linktype)
            fprintf(stderr, "pktio: %s is %s but %s is %s; the filter and -w files use %s's\n",
                    plan.devices[0].c_str(), link_type_name(linktype).c_str(), plan.devices[i].c_str(),
                    link_type_name(other).c_str(), plan.devices[0].c_str());
    }
    return linktype;
}

bool set_up_backend(backend &be, const live_options &o, const live_plan &plan, int workers)
{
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
        return false;
    }
    be.dl_io_register_cb(on_live_frame);
    return true;
}

void *run_backend(void *)
{
    g_live_be->dl_io_run();
    pthread_kill(g_live->main_thread, SIGUSR2); // it gave its thread back: it would not run
    return nullptr;
}

// ---- the summary -------------------------------------------------------------------------

// Stops counting: from here on no worker counts or forwards a frame.
void close_the_count(live_state &s)
{
    s.stopping.store(true, std::memory_order_seq_cst);
    for (int t = 0; t < g_workers; t++)
        while (s.gates[t].busy.load(std::memory_order_seq_cst) != 0)
            sched_yield();
}

std::string direction_text(const nlohmann::ordered_json &tot, int d)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%llu forwarded, %llu not sent, %llu refused",
             (unsigned long long)tot["forwarded"][d].get<uint64_t>(),
             (unsigned long long)tot["forward_failed"][d].get<uint64_t>(),
             (unsigned long long)tot["refused"][d].get<uint64_t>());
    std::string s = buf;
    const std::string reason = tot["forward_errors"][d].get<std::string>();
    if (!reason.empty())
        s += " (" + reason + ")";
    return s;
}

nlohmann::ordered_json live_summary(live_state &s, const backend &be, const live_plan &plan, long lib_drops,
                                    const std::string &stopped_by, std::vector<std::string> &problems)
{
    const double secs = seconds_since(s.t0);
    auto doc = stats_summary(s.stats, secs, true, be.dl_io_get_app_drop_num, lib_drops, g_common->json);
    uint64_t after = 0, failed[2] = {};
    int err[2] = {};
    for (int t = 0; t < g_workers; t++) {
        after += s.gates[t].after_stop.load(std::memory_order_relaxed);
        for (int d = 0; d < 2; d++) {
            failed[d] += s.gates[t].forward_failed[d].load(std::memory_order_relaxed);
            if (int e = s.gates[t].forward_errno[d].load(std::memory_order_relaxed))
                err[d] = e;
        }
    }
    auto &tot = doc["totals"];
    if (s.in_line) {
        if (!tot.contains("accepted")) {
            tot["accepted"] = {0, 0};
            tot["refused"] = {0, 0};
        }
        const uint64_t acc[2] = {tot["accepted"][0].get<uint64_t>(), tot["accepted"][1].get<uint64_t>()};
        tot["forwarded"] = {acc[0] - failed[0], acc[1] - failed[1]};
        tot["forward_failed"] = {failed[0], failed[1]};
        tot["forward_errors"] = {err[0] ? strerror(err[0]) : "", err[1] ? strerror(err[1]) : ""};
    }
    tot["after_stop"] = after;
    auto devs = nlohmann::ordered_json::object();
    for (size_t i = 0; i < plan.devices.size(); i++) {
        device_drops now = read_device_drops(plan.devices[i]);
        const device_drops &then = s.drops_at_start[i];
        if (now.found && then.found)
            devs[plan.devices[i]] = {{"rx_dropped", now.rx - then.rx}, {"tx_dropped", now.tx - then.tx}};
    }
    doc["device_drops"] = devs;
    doc["latency_us"] = {{"p50", host_latency_quantile_us(0.50)}, {"p99", host_latency_quantile_us(0.99)},
                         {"note", "capture time stamp to the work time stamp, upper edge of a power-of-two bucket"}};
    doc["command"] = plan.command;
    doc["devices"] = plan.devices;
    doc["topology"] = plan.topology;
    doc["stopped_by"] = stopped_by;
    if (s.stats.split != nullptr) {
        for (auto &p : worker_files_close(s.split))
            problems.push_back(p);
        doc["split"] = worker_files_json(s.split);
    }
    return doc;
}

void print_live_summary(const nlohmann::ordered_json &doc, const live_plan &plan)
{
    fflush(stdout);
    if (g_common->json) {
        fprintf(g_out, "%s\n", json_text(doc).c_str());
        fflush(g_out);
        return;
    }
    const auto &tot = doc["totals"];
    fprintf(g_out, "\n%s %s with %d workers, stopped by %s\n", plan.command, device_list(plan).c_str(), g_workers,
            doc["stopped_by"].get<std::string>().c_str());
    stats_print(doc, g_out);
    if (tot.contains("forwarded"))
        fprintf(g_out, "in-line: up->down %s; down->up %s\n", direction_text(tot, 0).c_str(),
                direction_text(tot, 1).c_str());
    for (auto &[dev, c] : doc["device_drops"].items())
        fprintf(g_out, "%s: the kernel dropped %ld received and %ld sent frames during the run\n", dev.c_str(),
                c["rx_dropped"].get<long>(), c["tx_dropped"].get<long>());
    fprintf(g_out, "capture-to-callback latency: p50 <= %.0f us, p99 <= %.0f us\n",
            doc["latency_us"]["p50"].get<double>(), doc["latency_us"]["p99"].get<double>());
    const uint64_t after = tot["after_stop"].get<uint64_t>();
    if (after > 0)
        fprintf(g_out, "%llu frames reached the callback after the stop: not counted above, none forwarded\n",
                (unsigned long long)after);
    fflush(g_out);
}

// The device that made the capture fail, in words.
std::string capture_failure(const live_plan &plan)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (const auto &d : plan.devices) {
        if (if_nametoindex(d.c_str()) == 0) {
            if (fd >= 0)
                close(fd);
            return d + ": the device is gone (removed or renamed); the capture stopped";
        }
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", d.c_str());
        if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
            close(fd);
            return d + ": the device went down; the capture stopped";
        }
    }
    if (fd >= 0)
        close(fd);
    return device_list(plan) + ": the capture failed (the back end's message above says why)";
}

// The back end ends the process when a capture call fails (a device that
// disappears): report what was delivered before it, then end.
void on_process_exit(int status, void *)
{
    if (status == 0 || g_live == nullptr || g_live->reporting.exchange(true)) {
        if (status != 0 && g_live != nullptr)
            for (;;)
                pause(); // the main thread is writing the summary and ends the process
        return;
    }
    live_state &s = *g_live;
    close_the_count(s);
    const std::string error = capture_failure(*g_plan);
    std::vector<std::string> problems;
    auto doc = live_summary(s, *g_live_be, *g_plan, g_live_be->dl_io_get_lib_drop_num(), "error", problems);
    report_failure(doc, error, 1, problems);
    print_live_summary(doc, *g_plan);
    fflush(nullptr);
    _exit(1);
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
    cmd->add_option("-w,--split", o.split_dir, "write each worker's frames to DIR/worker-N.pcap (DIR is created)");
    cmd->add_flag("--force", o.force, "with -w: replace the worker files that DIR already holds");
    cmd->add_flag("--json", common.json, "print one JSON document");
}

int live_run(const common_options &common, const live_options &o, const live_plan &plan)
{
    std::string err;
    if (!check_device_names(plan))
        return 2;
    if (o.filter.size() > FILTER_MAX && !check_filter(o.filter, "filter", DLT_EN10MB, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 2;
    }
    if (!check_raw_socket_capability(err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    const int linktype = live_link_type(plan);
    if (!o.filter.empty() && !check_filter(o.filter, "filter", linktype, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 2;
    }
    if (plan.prepare != nullptr && !plan.prepare(linktype, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 2;
    }
    warn_if_not_ethernet(plan.devices[0], linktype);
    const int workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);

    g_live_be = new backend;
    backend &be = *g_live_be;
    if (!backend_load(be, common.backend_path, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (!be.dl_io_init || !be.dl_io_run || !be.dl_io_get_app_drop_num || !be.dl_io_get_lib_drop_num ||
        !be.dl_forward_pkt) {
        fprintf(stderr, "pktio: %s lacks the live capture functions\n", be.path.c_str());
        return 1;
    }

    g_live = new live_state;
    live_state &s = *g_live;
    g_common = &common;
    g_plan = &plan;
    g_workers = workers;
    s.stats.nworkers = workers;
    s.count = o.count;
    s.verdict = plan.verdict;
    s.in_line = (plan.topology & TOPOLOGY_SERIAL_BIT) != 0;
    s.main_thread = pthread_self();
    if (!o.split_dir.empty()) {
        if (!worker_files_open(s.split, o.split_dir, workers, linktype, s.in_line ? INLINE_SNAPLEN : CAPTURE_SNAPLEN,
                               o.force, output_guard{}, err)) {
            fprintf(stderr, "pktio: -w %s\n", err.c_str());
            return 1;
        }
        s.stats.split = &s.split;
    }

    g_out = common.json ? json_output_stream() : stdout;

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&sigs, sig);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    if (!set_up_backend(be, o, plan, workers))
        return 2;
    // Live frames carry the kernel's capture time: the work stamp then tells
    // how long a frame waited between the wire and the callback.
    g_host_latency_enabled.store(true, std::memory_order_relaxed);
    if (be.dl_io_init(0, nullptr) != 0) {
        fflush(stdout);
        fprintf(stderr, "pktio: cannot %s on %s: the back end could not open it (its message above says why)\n",
                plan.command, device_list(plan).c_str());
        return 1;
    }
    for (const auto &d : plan.devices)
        s.drops_at_start.push_back(read_device_drops(d));
    on_exit(on_process_exit, nullptr);
    // Before any capture thread exists: the exit handler reads it there.
    clock_gettime(CLOCK_MONOTONIC, &s.t0);

    // dl_io_run parks its thread for good; it returns only when it refuses.
    pthread_t runner;
    if (int rc = pthread_create(&runner, nullptr, run_backend, nullptr); rc != 0) {
        fprintf(stderr, "pktio: cannot start the thread that runs the back end: %s\n", strerror(rc));
        fflush(nullptr);
        _exit(1);
    }
    pthread_detach(runner);

    const char *what = plan.topology == TOPOLOGY_SERIAL_TWO_DEV   ? "bridging"
                       : plan.topology == TOPOLOGY_SERIAL_ONE_DEV ? "bridging back out of"
                                                                  : "capturing on";
    fprintf(stderr, "pktio: %s %s with %d workers; Ctrl-C to stop\n", what,
            plan.topology == TOPOLOGY_SERIAL_TWO_DEV ? (plan.devices[0] + " <-> " + plan.devices[1]).c_str()
                                                     : plan.devices[0].c_str(),
            workers);

    const bool rate_line = isatty(STDERR_FILENO) != 0;
    bool rate_shown = false;
    double next_tick = 1.0;
    uint64_t last_frames = 0;
    std::string stopped_by;
    for (;;) {
        double now = seconds_since(s.t0);
        // libpcap's drop figure is refreshed by the capture thread that sees
        // a request: ask often, so that a burst's drops are seen soon.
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
        now = seconds_since(s.t0);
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
    if (s.reporting.exchange(true))
        for (;;)
            pause(); // a capture failure is being reported, and ends the process
    close_the_count(s);

    // A request is served by the capture thread: by its next frame, or
    // within a few tens of milliseconds on a quiet link.
    be.dl_io_get_lib_drop_num();
    usleep(100 * 1000);
    long lib_drops = be.dl_io_get_lib_drop_num();

    if (rate_shown)
        fprintf(stderr, "\n");
    std::vector<std::string> problems;
    auto doc = live_summary(s, be, plan, lib_drops, stopped_by, problems);
    if (!problems.empty())
        report_failure(doc, problems.front(), 1, problems);
    print_live_summary(doc, plan);
    // The workers and capture threads still run: end here, without running
    // destructors under their feet.
    fflush(nullptr);
    _exit(problems.empty() ? 0 : 1);
}
