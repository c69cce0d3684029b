// pktio replay FILE: replays a capture file (pcap or pcapng; "-", a FIFO or
// another stream is read once) through the workers and prints what each
// worker received.
//
// The back end reads the fixed name "dumpfile" in the working directory, so
// the replay runs in a fresh directory of its own holding a link of that name
// to the user's file (or a FIFO that pktio feeds from a stream); the
// progress file lands there too. Nothing of the user's is ever written.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "backend.h"
#include "capture_source.h"
#include "commands.h"
#include "host_util.h"
#include "packet_io_services.h"
#include "run_stats.h"
#include "worker_files.h"
#include "workdir.h"

namespace {

struct replay_options {
    std::string file;
    int workers = 0; // 0: one per usable CPU
    std::string filter;
    int queue = 10000;
    bool conversations = false;
    std::string workdir;
    std::string split_dir;
    bool force = false;
    int work_us = 0;
};

// Where the run is, for the exit handler: a back end that ends the process
// during start-up or part-way through the file is reported, not a replay
// that ended by itself.
enum class phase { setup, starting, running, ended };

// The run's state, reached from the back end's callbacks.
run_stats g_stats;
worker_files g_split;
backend g_be;
capture_source g_src;
timespec g_start;
FILE *g_out = stdout;
bool g_json = false, g_list_convs = false;
int g_work_us = 0;
std::string g_workdir;
std::atomic<phase> g_phase{phase::setup};

int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    stats_count_frame(g_stats, pkt, thread_num);
    if (g_work_us > 0)
        spend_us(g_work_us);
    return 0;
}

double seconds_since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - g_start.tv_sec) + (double)(now.tv_nsec - g_start.tv_nsec) / 1e9;
}

// The summary of what the workers received, with the worker files closed
// and checked; incomplete files are added to problems.
nlohmann::ordered_json replay_summary(std::vector<std::string> &problems)
{
    auto doc = stats_summary(g_stats, seconds_since_start(), false, nullptr, 0, g_list_convs || g_json);
    doc["command"] = "replay";
    doc["file"] = g_src.path;
    doc["workdir"] = g_workdir;
    doc["progress_file"] = g_workdir + "/read_dumpfile_progress.log";
    if (g_stats.split != nullptr) {
        for (auto &p : worker_files_close(g_split))
            problems.push_back(p);
        doc["split"] = worker_files_json(g_split);
    }
    return doc;
}

void print_summary(const nlohmann::ordered_json &doc)
{
    fflush(stdout);
    if (g_json) {
        fprintf(g_out, "%s\n", json_text(doc).c_str());
    } else {
        fprintf(g_out, "\nreplayed %s with %d workers (working directory %s)\n", g_src.path.c_str(),
                g_stats.nworkers, g_workdir.c_str());
        stats_print(doc, g_out);
    }
    fflush(g_out);
}

// The summary at the end of the file; ends the process.
[[noreturn]] void end_replay()
{
    std::vector<std::string> problems;
    auto doc = replay_summary(problems);
    int status = doc["totals"]["conversations_on_several_workers"].get<uint64_t>() == 0 ? 0 : 3;
    if (!problems.empty()) {
        status = 1;
        report_failure(doc, problems.front(), status, problems);
    }
    print_summary(doc);
    fflush(nullptr);
    exit(status);
}

// Runs on the capture thread once every worker has stopped.
void on_replay_end()
{
    g_phase.store(phase::ended);
    try {
        end_replay();
    } catch (const std::exception &e) {
        fprintf(stderr, "pktio: the summary could not be made: %s\n", e.what());
        fflush(nullptr);
        _exit(1);
    }
}

// What went wrong when the back end ended the replay part-way: libpcap's
// reason, found by reading the file again (a stream cannot be).
std::string read_failure()
{
    if (!g_src.stream) {
        char errbuf[PCAP_ERRBUF_SIZE] = "";
        if (pcap_t *p = pcap_open_offline(g_src.path.c_str(), errbuf)) {
            pcap_pkthdr *h;
            const u_char *d;
            int rc;
            while ((rc = pcap_next_ex(p, &h, &d)) == 1) {
            }
            std::string why = rc == PCAP_ERROR ? pcap_geterr(p) : "";
            pcap_close(p);
            if (!why.empty())
                return g_src.path + ": " + why;
        }
    }
    return g_src.path + ": the capture could not be read to its end (cut in the middle of a record, or a read error)";
}

// The back end ends the process itself when it cannot go on: a worker it
// could not start, or a capture file that fails part-way (after the
// workers delivered what was read before).
void on_process_exit(int status, void *)
{
    const phase ph = g_phase.load();
    if (status == 0 || ph == phase::ended || ph == phase::setup)
        return;
    g_phase.store(phase::ended);
    std::string error;
    nlohmann::ordered_json doc;
    std::vector<std::string> problems;
    if (ph == phase::starting) {
        error = "the back end could not start the replay of " + g_src.path + " (its message above says why)";
        doc = {{"command", "replay"}, {"file", g_src.path}};
    } else {
        error = read_failure();
        doc = replay_summary(problems);
    }
    report_failure(doc, error, 1, problems);
    if (g_json || ph == phase::running)
        print_summary(doc);
    fflush(nullptr);
    _exit(1);
}

int run_replay(const common_options &common, const replay_options &o)
{
    // Everything the user can fix is checked before anything is written.
    std::string err;
    if (o.filter.size() > FILTER_MAX && !check_filter(o.filter, "filter", DLT_EN10MB, err)) { // before a FIFO is waited on
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 2;
    }
    if (!capture_source_open(g_src, o.file, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (!o.filter.empty() && !check_filter(o.filter, "filter", g_src.linktype, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 2;
    }
    warn_if_not_ethernet(g_src.path, g_src.linktype);

    int workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);
    if (workers > PKTIO_MAX_WORKERS) {
        fprintf(stderr, "pktio: --workers %d: at most %d\n", workers, PKTIO_MAX_WORKERS);
        return 2;
    }
    if (!check_raw_socket_capability(err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (!backend_load(g_be, common.backend_path, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (!g_be.dl_io_init || !g_be.dl_io_run) {
        fprintf(stderr, "pktio: %s has no dl_io_init/dl_io_run\n", g_be.path.c_str());
        return 1;
    }
    g_stats.nworkers = workers;
    if (!o.split_dir.empty()) {
        output_guard guard;
        guard.has_input = !g_src.stream;
        guard.input = g_src.st;
        if (!worker_files_open(g_split, o.split_dir, workers, g_src.linktype, g_src.snaplen, o.force, guard, err)) {
            fprintf(stderr, "pktio: -w %s\n", err.c_str());
            return 1;
        }
        g_stats.split = &g_split;
    }
    // From here on the process runs in its working directory.
    if (!enter_workdir(o.workdir, g_workdir, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (g_src.stream) {
        if (!capture_source_start_relay(g_src, "dumpfile", err)) {
            fprintf(stderr, "pktio: %s (choose an empty --workdir)\n", err.c_str());
            return 1;
        }
    } else if (symlink(g_src.path.c_str(), "dumpfile") != 0) {
        fprintf(stderr, "pktio: cannot make %s/dumpfile: %s (choose an empty --workdir)\n", g_workdir.c_str(),
                strerror(errno));
        return 1;
    }

    g_json = common.json;
    g_work_us = o.work_us;
    g_list_convs = o.conversations;
    if (g_json)
        g_out = json_output_stream();

    if (g_be.dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE) || g_be.dl_io_set_topology_mode(TOPOLOGY_PARALLEL_DEFAULT) ||
        g_be.dl_io_set_work_thread_num(workers) || g_be.dl_io_set_cap_buf_queue(o.queue) ||
        g_be.dl_io_set_capture_filter(o.filter.c_str())) {
        fprintf(stderr, "pktio: the back end refused a setting (workers %d, queue %d, filter '%s')\n", workers,
                o.queue, o.filter.c_str());
        return 2;
    }
    g_be.dl_io_register_cb(on_packet);
    g_be.dl_io_register_exit_cb(on_replay_end);
    on_exit(on_process_exit, nullptr);
    g_phase.store(phase::starting);
    if (g_be.dl_io_init(0, nullptr) != 0) {
        g_phase.store(phase::setup);
        fprintf(stderr, "pktio: the back end could not start the replay (see its message above)\n");
        return 1;
    }
    // The workers have bound themselves to CPUs 1..N of those this process
    // may use. With a CPU to spare, this thread takes CPU 0, and so does the
    // capture thread that dl_io_run creates (it inherits the binding): the
    // capture thread then never shares a CPU with a worker.
    if (usable_cpus() > workers)
        bind_thread_to_cpuid(0);
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_phase.store(phase::running);
    g_be.dl_io_run(); // ends the process from on_replay_end
    g_phase.store(phase::setup);
    fprintf(stderr, "pktio: the back end would not run the replay (its message above says why)\n");
    return 1;
}

void add_replay_command(CLI::App &app, common_options &common, command_action &action)
{
    static replay_options o;
    auto *cmd = app.add_subcommand("replay", "replay a capture file (pcap or pcapng; - for standard input) "
                                             "through the workers");
    cmd->add_option("file", o.file, "capture file, FIFO, or - for standard input")->required();
    cmd->add_option("--workers", o.workers, "worker threads (default: one per CPU, at most 128)")
        ->check(CLI::Range(1, PKTIO_MAX_WORKERS));
    cmd->add_option("--filter", o.filter, "libpcap filter expression");
    cmd->add_option("--queue", o.queue, "queue depth per worker")->check(CLI::Range(1, 100000000));
    cmd->add_flag("--conversations", o.conversations, "list every conversation");
    cmd->add_option("--workdir", o.workdir,
                    "working directory to run in, a directory of your own (default: a new one under $TMPDIR)");
    cmd->add_option("-w,--split", o.split_dir, "write each worker's frames to DIR/worker-N.pcap (DIR is created)");
    cmd->add_flag("--force", o.force, "with -w: replace the worker files that DIR already holds");
    cmd->add_option("--work-us", o.work_us, "spend this many microseconds in the callback per frame")
        ->check(CLI::Range(0, 10000000));
    cmd->add_flag("--json", common.json, "print one JSON document");
    cmd->callback([&] { action = [&] { return run_replay(common, o); }; });
}

pktio_command_registrar replay_registrar(add_replay_command);

} // namespace
