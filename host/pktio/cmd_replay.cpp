// SPDX-License-Identifier: BSD-3-Clause
// pktio replay FILE [EXPRESSION]: replays a capture file (pcap or pcapng;
// "-", a FIFO or another stream is read once) through the workers and
// prints what each worker received.
//
// The back end reads the fixed name "dumpfile" in the working directory, so
// the replay runs in a fresh directory of its own holding a link of that name
// to the user's file (or a FIFO that pktio feeds from a stream); the
// progress file lands there too. pktio counts the frames itself beside the
// back end (census.h): a file by reading it again, a stream by reading the
// copy that its relay tees off before the back end gets the bytes. Nothing of the user's is ever written, and
// the directory pktio made is removed when the run ends, however it ends
// (--workdir DIR is kept).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backend.h"
#include "capture_source.h"
#include "census.h"
#include "commands.h"
#include "console.h"
#include "first_frames.h"
#include "host_services.h"
#include "host_util.h"
#include "option_checks.h"
#include "packet_io_services.h"
#include "replay_shard.h"
#include "report.h"
#include "run_control.h"
#include "run_stats.h"
#include "worker_files.h"
#include "workdir.h"

namespace {

struct replay_options {
    std::string file;
    std::vector<std::string> expression;
    int workers = 0; // 0: one per usable CPU
    std::string filter, filter_file;
    int queue = 10000;
    bool conversations = false;
    std::string workdir;
    output_request out; // -w, --split
    bool force = false;
    int work_us = 0;
    uint64_t count = 0; // -c: frames delivered; 0: the whole file
    std::string shard;  // --shard P/M
};

// The run's state, reached from the back end's callbacks and from the exit
// handler; never freed, as workers may still run while the process ends.
run_stats &g_stats = *new run_stats;
file_census &g_census = *new file_census;
worker_files &g_split = *new worker_files;
capture_source &g_src = *new capture_source;
backend g_be;
double g_start = 0;
int g_work_us = 0;
count_gate g_count; // -c
bool g_list_convs = false;
bool g_own_workdir = false; // made by pktio: removed at the end
std::string g_workdir, g_file, g_filter;
std::string g_read_path; // what the back end reads: g_file, or with -c the copy of its beginning
std::string g_shard_text; // the shard the back end is given ("P/M"), or empty

int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    if (stats_enter(g_stats, thread_num)) {
        // With -c the back end reads no more than the count (first_frames.h);
        // the gate stays as the rule for every command.
        if (g_count.admit())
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

// The summary of what was delivered, with the account of the frames read
// (of a file or a stream alike) and the -w files closed and checked:
// incomplete ones are added to problems.
json_doc replay_summary(const std::string &stopped_by, std::vector<std::string> &problems)
{
    json_doc doc = report_document();
    doc["stopped_by"] = stopped_by;
    doc["file"] = g_file;
    doc["workdir"] = g_own_workdir ? json_doc(nullptr) : json_doc(g_workdir);
    doc["progress_file"] = g_own_workdir ? json_doc(nullptr) : json_doc(g_workdir + "/read_dumpfile_progress.log");
    doc["topology"] = {{"name", "parallel"}, {"mode", TOPOLOGY_PARALLEL_DEFAULT}};
    stats_summary(doc, g_stats, monotonic_seconds() - g_start, nullptr, 0, g_list_convs || report_ctx().json);
    // The back end stamps each frame it copies for a worker: what it had
    // read (past the length check and the filter) and not yet called back
    // when the run stopped.
    const uint64_t delivered = doc["totals"]["frames"].get<uint64_t>();
    const uint64_t stamped = host_lib_stamps();
    const uint64_t not_delivered = stamped > delivered ? stamped - delivered : 0;
    if (stopped_by != "end")
        doc["totals"]["frames_not_delivered"] = not_delivered;
    {
        if (g_src.stream) {
            // The count has been given every byte the back end can have
            // read, and reads to the end of what it was given.
            capture_source_stop_relay(g_src);
            census_wait(g_census);
        } else if (stopped_by == "end" || stopped_by == "failed" || stopped_by == "count") {
            // (-c: the back end read all of its copy)
            census_wait(g_census);
        } else {
            census_stop(g_census); // a run stopped part-way needs the count only as far as it got
        }
        auto &tot = doc["totals"];
        const census_counts at = census_account_at(g_census, delivered + not_delivered);
        tot["frames_read"] = at.read;
        tot["frames_skipped"] = at.skipped;
        if (!g_filter.empty())
            tot["frames_filtered"] = at.filtered;
        if (g_census.shard.count > 1) {
            tot["frames_other_shards"] = at.other_shards;
            doc["shard"] = {{"index", g_census.shard.index}, {"count", g_census.shard.count},
                            {"seed", g_census.shard.seed}};
        }
    }
    if (g_stats.split != nullptr) {
        for (auto &p : worker_files_close(g_split))
            problems.push_back(p);
        doc["split"] = worker_files_json(g_split);
    }
    return doc;
}

// The report's first line, written as the replay starts: a reader that
// wants no more than it (head -1) goes away at once, and the replay stops
// then instead of running to its end for nobody.
void print_replay_heading(int workers)
{
    if (report_ctx().json)
        return;
    FILE *out = console_report();
    fprintf(out, "replaying %s with %d workers", g_file.c_str(), workers);
    if (!g_own_workdir)
        fprintf(out, " (working directory %s)", g_workdir.c_str());
    fprintf(out, "\n");
    fflush(out);
}

// The rest of the report, after the heading.
void print_replay(const json_doc &doc, FILE *out)
{
    const std::string by = doc["stopped_by"].get<std::string>();
    if (by == "failed")
        fprintf(out, "stopped early by a read error\n");
    else if (by == "count")
        fprintf(out, "stopped after %llu frames (-c)\n", (unsigned long long)g_count.count);
    else if (by != "end")
        fprintf(out, "stopped by %s\n", by.c_str());
    stats_print(doc, out);
    if (doc.contains("shard"))
        fprintf(out, "shard %d of %d (0 to %d): %llu frames left to the other shards\n",
                doc["shard"]["index"].get<int>(), doc["shard"]["count"].get<int>(),
                doc["shard"]["count"].get<int>() - 1, doc["totals"]["frames_other_shards"].get<unsigned long long>());
    if (doc.contains("file_changed"))
        fprintf(out, "the file changed during the replay (%llu bytes when it began, %llu at the end): frames read "
                     "is pktio's own count of it, delivered what the replay read\n",
                doc["file_changed"]["bytes_at_start"].get<unsigned long long>(),
                doc["file_changed"]["bytes_at_end"].get<unsigned long long>());
}

// What went wrong when the back end ended the replay part-way: libpcap's
// reason, found by reading the file again, or by the count of a stream
// (which read the same bytes); else the back end's "pcap err" line.
std::string read_failure()
{
    if (g_src.stream && !g_census.error.empty())
        return g_census.error;
    if (!g_src.stream) {
        char errbuf[PCAP_ERRBUF_SIZE] = "";
        if (pcap_t *p = pcap_open_offline(g_read_path.c_str(), errbuf)) {
            pcap_pkthdr *h;
            const u_char *d;
            int rc;
            while ((rc = pcap_next_ex(p, &h, &d)) == 1) {
            }
            std::string why = rc == PCAP_ERROR ? pcap_geterr(p) : "";
            pcap_close(p);
            if (!why.empty())
                return why;
        }
    }
    if (std::string why = console_backend_capture_error(); !why.empty())
        return why;
    const std::string why = console_last_backend_line();
    if (why.find("out of memory") != std::string::npos)
        return why.rfind("[Error]", 0) == 0 ? why.substr(7) : why;
    if (console_lines_lost_to_memory())
        return "out of memory (the back end's message is above)";
    return "the capture could not be read to its end (cut in the middle of a record, or a read error)";
}

// The back end ends the process itself when it cannot go on: a worker it
// could not start, or a file that turns out bad part-way (after its workers
// delivered what came before). The run's exit handler (run_control.h) calls
// these to report it, naming the file, with the summary of what was
// delivered.
void failed_while_running()
{
    stats_stop(g_stats);
    std::vector<std::string> problems;
    json_doc summary;
    try {
        summary = replay_summary("failed", problems);
    } catch (const std::bad_alloc &) {
        // What was counted, in the one line there is memory for.
        fprintf(stderr, "pktio: %s: the replay stopped for want of memory after %llu frames delivered (no memory for "
                        "the rest of the report)\n", g_file.c_str(), (unsigned long long)stats_frames(g_stats));
        return;
    }
    const std::string why = read_failure();
    if (!report_ctx().json)
        report_emit(summary, print_replay, PKTIO_EXIT_FAILED);
    for (const auto &p : problems)
        console_message("%s", p.c_str());
    report_failure(PKTIO_EXIT_FAILED, g_file + ": the replay stopped at a bad record: " + why, &summary);
}

void failed_starting()
{
    const std::string held = console_take_errors();
    report_failure(PKTIO_EXIT_FAILED, g_file + ": the back end could not start the replay: " +
                                          (held.empty() ? "its message above says why" : held));
}

// The workers have bound themselves to CPUs 1..N of those this process
// may use. With a CPU to spare, the thread that runs the back end takes CPU
// 0, and so does the capture thread it creates (it inherits the binding):
// the capture thread then never shares a CPU with a worker.
void take_spare_cpu()
{
    if (usable_cpus() > g_stats.nworkers)
        bind_thread_to_cpuid(0);
}

void on_finish()
{
    capture_source_stop_relay(g_src); // the count of a stream then reads to the end of its copy
    census_stop(g_census);
}

// The share of the replayed file that the back end has read so far, from
// /proc: the offset of a descriptor of the file over its size; of several
// (pktio's own count of the frames reads it too), the least advanced. 0 when
// unknown (a stream, or no descriptor found).
double file_share_read()
{
    struct stat want;
    if (g_src.stream || stat(g_read_path.c_str(), &want) != 0 || want.st_size <= 0)
        return 0;
    unsigned long long least = ULLONG_MAX;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        struct stat st;
        const int n = atoi(e.path().filename().c_str());
        if (n <= 2 || fstat(n, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino)
            continue;
        FILE *info = fopen(("/proc/self/fdinfo/" + std::to_string(n)).c_str(), "r");
        unsigned long long pos = 0;
        if (info != nullptr && fscanf(info, "pos: %llu", &pos) == 1)
            least = std::min(least, pos);
        if (info != nullptr)
            fclose(info);
    }
    return least == ULLONG_MAX ? 0 : std::min(1.0, (double)least / (double)want.st_size);
}

std::string progress_text(double secs)
{
    const uint64_t frames = stats_frames(g_stats);
    const double rate = secs > 0 ? (double)frames / secs : 0;
    char buf[256];
    if (g_census.done.load(std::memory_order_acquire) && g_census.total.deliverable() > 0) {
        uint64_t total = g_census.total.deliverable();
        if (g_count.count > 0)
            total = std::min(total, g_count.count);
        const double left = rate > 0 ? (double)(total - std::min(frames, total)) / rate : 0;
        snprintf(buf, sizeof buf, "replay: %5.1f%%  %llu of %llu frames  %.0f frames/s  %.1f s left",
                 100.0 * (double)frames / (double)total, (unsigned long long)frames, (unsigned long long)total, rate,
                 left);
    } else if (const double done = file_share_read(); done > 0) {
        // Until the count of the file's frames is known: how far the back
        // end's read has come through the file, by bytes.
        const double left = secs * (1.0 - done) / done;
        snprintf(buf, sizeof buf, "replay: %5.1f%%  %llu frames  %.0f frames/s  %.1f s left", 100.0 * done,
                 (unsigned long long)frames, rate, left);
    } else {
        snprintf(buf, sizeof buf, "replay: %llu frames  %.0f frames/s", (unsigned long long)frames, rate);
    }
    return buf;
}

// Step 1: what the user can fix, before anything is loaded. The file and
// the filter are checked here, so that errors are one clear line rather
// than a replay that goes on without its filter. 0 or the status.
int check_replay(const common_options &common, const replay_options &o, int &workers)
{
    std::string err;
    if (o.file.empty())
        return report_usage("replay needs a capture file: pktio replay FILE (or -r FILE)");
    if (!resolve_filter(o.filter, o.filter_file, o.expression, g_filter, err))
        return report_usage(err);
    if (o.out.any() && !worker_files_check(o.out, common.json, err))
        return report_usage(err);
    report_ctx().options = {{"file", o.file},          {"workers", o.workers},
                            {"queue", o.queue},        {"filter", g_filter},
                            {"conversations", o.conversations}, {"workdir", o.workdir},
                            {"write", o.out.write},    {"split", o.out.split}, {"snaplen", o.out.snaplen}, {"force", o.force},
                            {"work_us", o.work_us},    {"count", o.count}, {"shard", o.shard}};
    // The length first: before a FIFO is waited on or a long filter compiled.
    if (g_filter.size() > FILTER_MAX && !check_filter(g_filter, "filter", DLT_EN10MB, err))
        return report_usage(err);
    if (!capture_source_open(g_src, o.file, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (!g_filter.empty() && !check_filter(g_filter, "filter", g_src.linktype, err))
        return report_usage(err);
    warn_if_not_ethernet(g_src.path, g_src.linktype);

    workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_DEFAULT_WORKERS_MAX);
    // --shard, or the back end's own setting from the environment (which
    // refuses a value it does not define itself).
    g_shard_text = o.shard;
    if (const char *env = getenv(PIO_ENV_NAME_REPLAY_SHARD); g_shard_text.empty() && env != nullptr)
        g_shard_text = env;
    pio_shard_t shard;
    if (!g_shard_text.empty() && pio_parse_shard(g_shard_text.c_str(), &shard) && shard.count > 1) {
        if (o.count > 0)
            return report_usage("--shard and -c do not go together: -c counts the frames of the whole input");
        // The seed the back end will draw: rand() after srand(1), the
        // sequence of a generator no one has seeded (start_replay seeds it
        // so just before dl_io_init), the same in every process.
        srand(1);
        g_census.shard = {shard.index, shard.count, workers, (uint32_t)rand()};
    }
    stats_list_idle_workers(common.all_workers);
    report_ctx().options["workers"] = workers;
    // No capability check: a replay sends nothing, and the back end opens
    // no packet socket for it.
    g_file = g_src.path;
    g_read_path = g_file;
    return 0;
}

// Step 2: the back end loaded (before the working directory: --backend may
// be a relative path) and the -w files opened. 0 or the status.
int prepare_replay(const common_options &common, const replay_options &o, int workers)
{
    std::string err;
    if (!backend_load(g_be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (!g_be.dl_io_init || !g_be.dl_io_run)
        return report_failure(PKTIO_EXIT_FAILED, g_be.path + " has no dl_io_init/dl_io_run");
    g_stats.nworkers = workers;
    if (o.out.any()) {
        output_guard guard;
        guard.has_input = !g_src.stream;
        guard.input = g_src.st;
        if (!worker_files_open(g_split, o.out, workers, g_src.linktype, g_src.snaplen, o.force, guard, err))
            return report_failure(PKTIO_EXIT_FAILED, (o.out.per_worker() ? "--split " : "-w ") + err);
        g_stats.split = &g_split;
        if (const int fd = worker_files_stdout_fd(g_split); fd >= 0)
            console_report_on_stderr(fd);
    }
    g_work_us = o.work_us;
    g_count.count = o.count;
    g_list_convs = o.conversations;
    return 0;
}

// Step 3: the working directory, with "dumpfile" in it: a link to the
// file, or the FIFO that the relay of a stream feeds (its count starts
// here). From here on every way out removes the directory pktio made.
int enter_replay(const replay_options &o)
{
    std::string err;
    if (!enter_workdir(o.workdir, g_workdir, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    g_own_workdir = o.workdir.empty();
    if (o.count > 0) {
        // The back end reads the input's first count frames and no more, in
        // the input's order (first_frames.h); a file from here on, also when
        // the input was a stream.
        if (!first_frames_copy(g_src, g_filter, o.count, "dumpfile", err))
            return report_failure(PKTIO_EXIT_FAILED, err);
        g_src.stream = false;
        g_read_path = g_workdir + "/dumpfile";
    } else if (g_src.stream) {
        int tee_fd = -1;
        if (!capture_source_start_relay(g_src, "dumpfile", tee_fd, err))
            return report_failure(PKTIO_EXIT_FAILED, err + " (choose an empty --workdir)");
        // The count reads the tee's header here, before the back end starts.
        const bool counting = census_start(g_census, "/proc/self/fd/" + std::to_string(tee_fd), g_filter, err);
        close(tee_fd);
        if (!counting)
            return report_failure(PKTIO_EXIT_FAILED, o.file + ": " + err);
    } else if (symlink(g_file.c_str(), "dumpfile") != 0) {
        return report_failure(PKTIO_EXIT_FAILED, "cannot make " + g_workdir + "/dumpfile: " + strerror(errno) +
                                                     " (choose an empty --workdir)");
    }
    // -w of a file: the file's order, as tcpdump -r FILE -w writes it.
    if (!g_src.stream && !worker_files_keep_input_order(g_split, g_read_path, g_filter, err))
        return report_failure(PKTIO_EXIT_FAILED, "-w " + err);
    return 0;
}

// Step 4: the settings, the callbacks and dl_io_init; the count of a file
// and the report's heading. 0 or the status.
int start_replay(const replay_options &o, int workers)
{
    std::string err;
    if (!backend_apply(g_be, {CAP_MODEL_PCAP_DUMPFILE, TOPOLOGY_PARALLEL_DEFAULT, workers, o.queue, g_filter, {}},
                       err))
        return report_failure(PKTIO_EXIT_USAGE, err);
    g_be.dl_io_register_cb(on_packet);
    g_be.dl_io_register_exit_cb(on_replay_end);
    if (!g_shard_text.empty())
        setenv(PIO_ENV_NAME_REPLAY_SHARD, g_shard_text.c_str(), 1);
    // Every shard draws the same dispatch seed (check_replay).
    srand(1);
    console_hold_errors();
    if (g_be.dl_io_init(0, nullptr) != 0)
        return report_failure(PKTIO_EXIT_FAILED,
                              o.file + ": the back end could not start the replay: " + console_take_errors());
    console_release_errors();
    if (!g_src.stream && !census_start(g_census, g_read_path, g_filter, err))
        return report_failure(PKTIO_EXIT_FAILED, o.file + ": " + err);
    print_replay_heading(workers);
    g_start = monotonic_seconds();
    return 0;
}

// Step 5: the progress line until the replay ends or is stopped.
std::string watch_replay()
{
    std::string stopped_by;
    while ((stopped_by = run_wait(0.25)).empty())
        console_progress(progress_text(monotonic_seconds() - g_start));
    if (stopped_by == "end" && g_count.reached())
        stopped_by = "count";
    return stopped_by;
}

// Step 6: the summary; its status.
int report_replay(const std::string &stopped_by)
{
    stats_stop(g_stats);
    std::vector<std::string> problems;
    json_doc doc = replay_summary(stopped_by, problems);
    if (std::string p = stats_conversations_problem(doc); !p.empty())
        problems.push_back(p);
    if (worker_files_reader_gone(g_split))
        return report_status_of("stdout closed", 0);
    const auto &tot = doc["totals"];
    int status = tot["conversations_on_several_workers"].get<uint64_t>() == 0 ? PKTIO_EXIT_DONE : PKTIO_EXIT_SPLIT;
    // A file written to while it was replayed: pktio's count and the back
    // end's read each took it as it was at their time. Not a fault of the
    // replay's: the report says what each read.
    struct stat now;
    if (!g_src.stream && stat(g_file.c_str(), &now) == 0 &&
        (now.st_size != g_src.st.st_size || now.st_mtim.tv_sec != g_src.st.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != g_src.st.st_mtim.tv_nsec))
        doc["file_changed"] = {{"bytes_at_start", (uint64_t)g_src.st.st_size}, {"bytes_at_end", (uint64_t)now.st_size}};
    if (stopped_by == "end" && g_census.error.empty() && !doc.contains("file_changed") &&
        tot["frames"].get<uint64_t>() != g_census.total.deliverable()) {
        // A replay delivers every frame: a difference is a fault to report.
        const std::string msg = "frames read (" + std::to_string(g_census.total.read) + ") != delivered (" +
                                std::to_string(tot["frames"].get<uint64_t>()) + ") + skipped + filtered";
        return report_failure(PKTIO_EXIT_FAILED, msg, &doc);
    }
    return report_emit_problems(doc, print_replay, problems, report_status_of(stopped_by, status));
}

int run_replay(const common_options &common, const replay_options &o)
{
    int workers = 0;
    run_recipe r;
    r.verbosity = console_verbosity(common);
    r.check = [&] { return check_replay(common, o, workers); };
    r.prepare = [&] { return prepare_replay(common, o, workers); };
    r.enter = [&] { return enter_replay(o); };
    r.start = [&] { return start_replay(o, workers); };
    r.watch = watch_replay;
    r.report = report_replay;
    r.be = &g_be;
    r.on_backend_thread = take_spare_cpu;
    r.failed_while_running = failed_while_running;
    r.failed_starting = failed_starting;
    r.on_finish = on_finish;
    r.cleanup = remove_workdir;
    return run_recipe_run(r);
}

void add_replay_command(CLI::App &app, common_options &common, command_action &action)
{
    static replay_options o;
    auto *cmd = app.add_subcommand("replay", "replay a capture file (pcap or pcapng) through the workers");
    cmd->add_option("FILE,-r", o.file, "capture file, FIFO, or - for standard input");
    cmd->add_option("EXPRESSION", o.expression, "libpcap filter expression (as tcpdump takes it)");
    add_run_options(cmd, o.workers, o.filter, o.filter_file, o.queue, o.count,
                    "deliver the first N frames of the input (that the filter keeps), no more");
    cmd->add_flag("--conversations", o.conversations, "list every conversation");
    cmd->add_option("--workdir", o.workdir, "working directory to run in, kept (default: a new one under $TMPDIR, removed at the end)");
    add_write_options(cmd, o.out, o.force);
    cmd->add_option("--shard", o.shard,
                    "P/M: deliver only shard P (0 to M-1) of M processes replaying the file, each pair in one")
        ->check(CLI::Validator(
            [](std::string &v) {
                pio_shard_t s;
                return pio_parse_shard(v.c_str(), &s)
                           ? std::string()
                           : "'" + v + "' is not P/M (M from 1 to " + std::to_string(PIO_MAX_REPLAY_SHARDS) +
                                 ", P from 0 to M-1, in digits)";
            },
            "P/M"));
    cmd->add_option("--work-us", o.work_us, "spend this many microseconds in the callback per frame")
        ->check(whole_number_in(0, 10000000, "callback time"));
    add_output_options(cmd, common);
    add_worker_table_options(cmd, common);
    add_tcpdump_flags(cmd, common);
    cmd->callback([&] { action = [&] { return run_replay(common, o); }; });
}

pktio_command_registrar replay_registrar(add_replay_command);

} // namespace
