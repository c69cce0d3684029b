// pktio replay FILE [EXPRESSION]: replays a capture file (pcap or pcapng)
// through the workers and prints what each worker received.
//
// The back end reads the fixed name "dumpfile" in the working directory, so
// the replay runs in a fresh directory of its own holding a link of that name
// to the user's file; the progress file lands there too. Nothing of the
// user's is ever written, and the directory pktio made is removed when the
// run ends, however it ends (--workdir DIR is kept).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backend.h"
#include "census.h"
#include "commands.h"
#include "console.h"
#include "host_util.h"
#include "packet_io_services.h"
#include "report.h"
#include "run_control.h"
#include "run_stats.h"

namespace {

struct replay_options {
    std::string file;
    std::vector<std::string> expression;
    int workers = 0; // 0: one per usable CPU
    std::string filter, filter_file;
    int queue = 10000;
    bool conversations = false;
    std::string workdir;
    std::string split_dir;
    int work_us = 0;
};

// The run's state, reached from the back end's callbacks and from the exit
// handler; never freed, as workers may still run while the process ends.
run_stats &g_stats = *new run_stats;
file_census &g_census = *new file_census;
backend g_be;
double g_start = 0;
int g_work_us = 0;
bool g_list_convs = false;
bool g_own_workdir = false; // made by pktio: removed at the end
std::atomic<bool> g_running{false}, g_reported{false};
std::string g_workdir, g_file, g_filter;

int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    if (stats_enter(g_stats, thread_num)) {
        stats_count_frame(g_stats, pkt, thread_num);
        stats_leave(g_stats, thread_num);
    }
    if (g_work_us > 0)
        spend_us(g_work_us);
    return 0;
}

// Runs on the capture thread once every worker has stopped. Ending the
// process is the main thread's part; this thread stays parked until then
// (its signals are blocked), as a thread that ran off would never be joined.
void on_replay_end()
{
    run_notify_done();
    for (;;)
        pause();
}

void remove_workdir()
{
    if (!g_own_workdir)
        return;
    g_own_workdir = false;
    std::error_code ec;
    std::filesystem::remove_all(g_workdir, ec);
}

// The summary of what was delivered, with the account of the file's frames.
json_doc replay_summary(const std::string &stopped_by)
{
    json_doc doc = report_document();
    doc["stopped_by"] = stopped_by;
    doc["file"] = g_file;
    doc["workdir"] = g_own_workdir ? json_doc(nullptr) : json_doc(g_workdir);
    doc["progress_file"] = g_own_workdir ? json_doc(nullptr) : json_doc(g_workdir + "/read_dumpfile_progress.log");
    doc["topology"] = {{"name", "parallel"}, {"mode", TOPOLOGY_PARALLEL_DEFAULT}};
    stats_summary(doc, g_stats, monotonic_seconds() - g_start, nullptr, 0, g_list_convs || report_ctx().json);
    // A run stopped part-way needs the count only as far as it got.
    if (stopped_by == "end" || stopped_by == "failed")
        census_wait(g_census);
    else
        census_stop(g_census);
    auto &tot = doc["totals"];
    const census_counts at = census_account_at(g_census, tot["frames"].get<uint64_t>());
    tot["frames_read"] = at.read;
    tot["frames_skipped"] = at.skipped;
    if (!g_filter.empty())
        tot["frames_filtered"] = at.filtered;
    return doc;
}

void print_replay(const json_doc &doc, FILE *out)
{
    fprintf(out, "\nreplayed %s with %zu workers", g_file.c_str(), doc["workers"].size());
    if (!g_own_workdir)
        fprintf(out, " (working directory %s)", g_workdir.c_str());
    if (doc["stopped_by"] != "end")
        fprintf(out, ", stopped by %s", doc["stopped_by"].get<std::string>().c_str());
    fprintf(out, "\n");
    stats_print(doc, out);
}

// The back end ends the process itself when the file turns out bad part-way
// (after its workers delivered what came before): report that, and leave
// nothing behind however the process ends.
void at_exit()
{
    if (g_running.load() && !g_reported.exchange(true)) {
        stats_stop(g_stats);
        json_doc summary = replay_summary("failed");
        std::string why = console_last_backend_line();
        if (why.rfind("pcap err, ", 0) == 0)
            why.erase(0, 10);
        report_failure(PKTIO_EXIT_FAILED, g_file + ": the replay stopped at a bad record: " + why, &summary);
    }
    console_finish();
    remove_workdir();
}

[[noreturn]] void finish(int status)
{
    g_reported.store(true);
    census_stop(g_census);
    console_finish();
    remove_workdir();
    fflush(nullptr);
    // Workers may still run: end without running destructors under them.
    _exit(status);
}

bool make_workdir(const replay_options &o, std::string &dir, std::string &err)
{
    if (!o.workdir.empty()) {
        dir = o.workdir;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            err = "--workdir " + dir + ": " + strerror(errno);
            return false;
        }
    } else {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pktio-replay-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            err = "working directory " + tmpl + ": " + strerror(errno);
            return false;
        }
        dir = tmpl;
        g_own_workdir = true;
    }
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr)
        dir = real;
    return true;
}

std::string progress_text(double secs)
{
    const uint64_t frames = stats_frames(g_stats);
    const double rate = secs > 0 ? (double)frames / secs : 0;
    char buf[256];
    if (g_census.done.load(std::memory_order_acquire) && g_census.total.deliverable() > 0) {
        const uint64_t total = g_census.total.deliverable();
        const double left = rate > 0 ? (double)(total - std::min(frames, total)) / rate : 0;
        snprintf(buf, sizeof buf, "replay: %5.1f%%  %llu of %llu frames  %.0f frames/s  %.1f s left",
                 100.0 * (double)frames / (double)total, (unsigned long long)frames, (unsigned long long)total, rate,
                 left);
    } else {
        snprintf(buf, sizeof buf, "replay: %llu frames  %.0f frames/s", (unsigned long long)frames, rate);
    }
    return buf;
}

int run_replay(const common_options &common, const replay_options &o)
{
    std::string err;
    if (o.file.empty())
        return report_usage("replay needs a capture file: pktio replay FILE (or -r FILE)");
    if (!resolve_filter(o.filter, o.filter_file, o.expression, g_filter, err))
        return report_usage(err);
    report_ctx().options = {{"file", o.file},          {"workers", o.workers},
                            {"queue", o.queue},        {"filter", g_filter},
                            {"conversations", o.conversations}, {"workdir", o.workdir},
                            {"split", o.split_dir},    {"work_us", o.work_us}};

    // The file and the filter are checked here, so that errors are one clear
    // line rather than a replay that goes on without its filter.
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *probe = pcap_open_offline(o.file.c_str(), errbuf);
    if (probe == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, capture_open_error(o.file, errbuf));
    if (!g_filter.empty()) {
        bpf_program prog;
        if (pcap_compile(probe, &prog, g_filter.c_str(), 1, 0) < 0) {
            err = "filter '" + g_filter + "' does not compile: " + pcap_geterr(probe);
            pcap_close(probe);
            return report_usage(err);
        }
        pcap_freecode(&prog);
    }
    pcap_close(probe);

    const int workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);
    report_ctx().options["workers"] = workers;
    if (!check_raw_socket_capability(err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    char real[PATH_MAX];
    if (realpath(o.file.c_str(), real) == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, o.file + ": " + strerror(errno));
    g_file = real;
    if (!backend_load(g_be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (!g_be.dl_io_init || !g_be.dl_io_run)
        return report_failure(PKTIO_EXIT_FAILED, g_be.path + " has no dl_io_init/dl_io_run");

    // From here on the working directory exists: every way out removes it.
    run_block_signals();
    atexit(at_exit);
    if (!make_workdir(o, g_workdir, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    g_stats.nworkers = workers;
    if (!o.split_dir.empty() && !stats_open_split(g_stats, o.split_dir, err))
        return report_failure(PKTIO_EXIT_FAILED, "--split " + err);
    std::string link = g_workdir + "/dumpfile";
    if (symlink(g_file.c_str(), link.c_str()) != 0)
        return report_failure(PKTIO_EXIT_FAILED,
                              "cannot make " + link + ": " + strerror(errno) + " (choose an empty --workdir)");
    if (chdir(g_workdir.c_str()) != 0)
        return report_failure(PKTIO_EXIT_FAILED, g_workdir + ": " + strerror(errno));

    g_work_us = o.work_us;
    g_list_convs = o.conversations;
    console_start(common.quiet);

    if (!backend_apply(g_be, {CAP_MODEL_PCAP_DUMPFILE, TOPOLOGY_PARALLEL_DEFAULT, workers, o.queue, g_filter, {}},
                       err))
        return report_failure(PKTIO_EXIT_USAGE, err);
    g_be.dl_io_register_cb(on_packet);
    g_be.dl_io_register_exit_cb(on_replay_end);
    console_hold_errors();
    if (g_be.dl_io_init(0, nullptr) != 0)
        return report_failure(PKTIO_EXIT_FAILED,
                              o.file + ": the back end could not start the replay: " + console_take_errors());
    console_release_errors();
    if (!census_start(g_census, g_file, g_filter, err))
        return report_failure(PKTIO_EXIT_FAILED, o.file + ": " + err);

    g_start = monotonic_seconds();
    g_running.store(true);
    // The workers have bound themselves to CPUs 1..N of those this process
    // may use. With a CPU to spare, the thread that runs the back end takes
    // CPU 0, and so does the capture thread it creates (it inherits the
    // binding): the capture thread then never shares a CPU with a worker.
    const bool spare_cpu = usable_cpus() > workers;
    std::thread([spare_cpu] {
        if (spare_cpu)
            bind_thread_to_cpuid(0);
        g_be.dl_io_run(); // returns only when it refuses to run
        run_notify_failed();
    }).detach();

    std::string stopped_by;
    while ((stopped_by = run_wait(0.25)).empty())
        console_progress(progress_text(monotonic_seconds() - g_start));
    console_progress("");

    if (stopped_by == "stdout closed")
        finish(report_status_of(stopped_by, 0)); // nobody is left to read a report
    if (stopped_by == "failed") {
        g_reported.store(true);
        finish(report_failure(PKTIO_EXIT_FAILED, "the back end would not run: " + console_last_backend_line()));
    }
    stats_stop(g_stats);
    g_reported.store(true);
    stats_close_split(g_stats);
    json_doc doc = replay_summary(stopped_by);
    const auto &tot = doc["totals"];
    int status = tot["conversations_on_several_workers"].get<uint64_t>() == 0 ? PKTIO_EXIT_DONE : PKTIO_EXIT_SPLIT;
    if (stopped_by == "end" && g_census.error.empty() &&
        tot["frames"].get<uint64_t>() != g_census.total.deliverable()) {
        // A replay delivers every frame: a difference is a fault to report.
        const std::string msg = "frames read (" + std::to_string(g_census.total.read) + ") != delivered (" +
                                std::to_string(tot["frames"].get<uint64_t>()) + ") + skipped + filtered";
        finish(report_failure(PKTIO_EXIT_FAILED, msg, &doc));
    }
    finish(report_emit(doc, print_replay, report_status_of(stopped_by, status)));
}

void add_replay_command(CLI::App &app, common_options &common, command_action &action)
{
    static replay_options o;
    auto *cmd = app.add_subcommand("replay", "replay a capture file (pcap or pcapng) through the workers");
    cmd->add_option("file,-r", o.file, "capture file");
    cmd->add_option("expression", o.expression, "libpcap filter expression (as tcpdump takes it)");
    cmd->add_option("--workers", o.workers, "worker threads (default: one per CPU, at most 128)")
        ->check(CLI::Range(1, PKTIO_MAX_WORKERS));
    cmd->add_option("--filter", o.filter, "libpcap filter expression");
    cmd->add_option("-F", o.filter_file, "read the filter expression from this file");
    cmd->add_option("--queue", o.queue, "queue depth per worker")->check(CLI::Range(1, 100000000))->capture_default_str();
    cmd->add_flag("--conversations", o.conversations, "list every conversation");
    cmd->add_option("--workdir", o.workdir, "working directory to run in, kept (default: a new one under $TMPDIR, removed at the end)");
    cmd->add_option("-w,--split", o.split_dir, "write each worker's frames to DIR/worker-N.pcap");
    cmd->add_option("--work-us", o.work_us, "spend this many microseconds in the callback per frame")
        ->check(CLI::Range(0, 10000000));
    add_output_options(cmd, common);
    cmd->callback([&] { action = [&] { return run_replay(common, o); }; });
}

pktio_command_registrar replay_registrar(add_replay_command);

} // namespace
