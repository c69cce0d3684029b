// pktio replay FILE: replays a capture file (pcap or pcapng) through the
// workers and prints what each worker received.
//
// The back end reads the fixed name "dumpfile" in the working directory, so
// the replay runs in a fresh directory of its own holding a link of that name
// to the user's file; the progress file lands there too. Nothing of the
// user's is ever written.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "backend.h"
#include "packet_io_services.h"
#include "commands.h"
#include "host_util.h"
#include "run_stats.h"

namespace {

struct replay_options {
    std::string file;
    int workers = 0; // 0: one per usable CPU
    std::string filter;
    int queue = 10000;
    bool conversations = false;
    std::string workdir;
    std::string split_dir;
    int work_us = 0;
};

// The run's state, reached from the back end's callbacks.
run_stats g_stats;
backend g_be;
timespec g_start;
FILE *g_out = stdout;
bool g_json = false, g_list_convs = false;
int g_work_us = 0;
std::string g_workdir, g_file;

int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    stats_count_frame(g_stats, pkt, thread_num);
    if (g_work_us > 0)
        spend_us(g_work_us);
    return 0;
}

// Runs on the capture thread once every worker has stopped.
void on_replay_end()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double secs = (double)(now.tv_sec - g_start.tv_sec) + (double)(now.tv_nsec - g_start.tv_nsec) / 1e9;
    stats_close_split(g_stats);
    auto doc = stats_summary(g_stats, secs, false, nullptr, 0, g_list_convs || g_json);
    doc["file"] = g_file;
    doc["workdir"] = g_workdir;
    doc["progress_file"] = g_workdir + "/read_dumpfile_progress.log";
    fflush(stdout);
    if (g_json) {
        fprintf(g_out, "%s\n", doc.dump(2).c_str());
    } else {
        fprintf(g_out, "\nreplayed %s with %d workers (working directory %s)\n", g_file.c_str(), g_stats.nworkers,
                g_workdir.c_str());
        stats_print(doc, g_out);
    }
    fflush(g_out);
    exit(doc["totals"]["conversations_on_several_workers"].get<uint64_t>() == 0 ? 0 : 3);
}

bool make_workdir(const replay_options &o, std::string &dir, std::string &err)
{
    if (!o.workdir.empty()) {
        dir = o.workdir;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            err = dir + ": " + strerror(errno);
            return false;
        }
    } else {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pktio-replay-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            err = tmpl + ": " + strerror(errno);
            return false;
        }
        dir = tmpl;
    }
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr)
        dir = real;
    return true;
}

int run_replay(const common_options &common, const replay_options &o)
{
    // Check the file and the filter here, so that errors are one clear line
    // rather than a replay that goes on without its filter.
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *probe = pcap_open_offline(o.file.c_str(), errbuf);
    if (probe == nullptr) {
        fprintf(stderr, "pktio: %s: %s\n", o.file.c_str(), errbuf);
        return 1;
    }
    if (!o.filter.empty()) {
        bpf_program prog;
        if (pcap_compile(probe, &prog, o.filter.c_str(), 1, 0) < 0) {
            fprintf(stderr, "pktio: filter '%s' does not compile: %s\n", o.filter.c_str(), pcap_geterr(probe));
            pcap_close(probe);
            return 2;
        }
        pcap_freecode(&prog);
    }
    pcap_close(probe);

    int workers = o.workers > 0 ? o.workers : std::min(usable_cpus(), PKTIO_MAX_WORKERS);
    if (workers > PKTIO_MAX_WORKERS) {
        fprintf(stderr, "pktio: --workers %d: at most %d\n", workers, PKTIO_MAX_WORKERS);
        return 2;
    }
    std::string err;
    if (!check_raw_socket_capability(err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    char real[PATH_MAX];
    if (realpath(o.file.c_str(), real) == nullptr) {
        fprintf(stderr, "pktio: %s: %s\n", o.file.c_str(), strerror(errno));
        return 1;
    }
    g_file = real;
    if (!make_workdir(o, g_workdir, err)) {
        fprintf(stderr, "pktio: working directory %s\n", err.c_str());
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
    if (!o.split_dir.empty() && !stats_open_split(g_stats, o.split_dir, err)) {
        fprintf(stderr, "pktio: --split %s\n", err.c_str());
        return 1;
    }
    std::string link = g_workdir + "/dumpfile";
    if (symlink(g_file.c_str(), link.c_str()) != 0) {
        fprintf(stderr, "pktio: cannot make %s: %s (choose an empty --workdir)\n", link.c_str(), strerror(errno));
        return 1;
    }
    if (chdir(g_workdir.c_str()) != 0) {
        fprintf(stderr, "pktio: %s: %s\n", g_workdir.c_str(), strerror(errno));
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
    if (g_be.dl_io_init(0, nullptr) != 0) {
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
    g_be.dl_io_run(); // ends the process from on_replay_end
    return 1;
}

void add_replay_command(CLI::App &app, common_options &common, command_action &action)
{
    static replay_options o;
    auto *cmd = app.add_subcommand("replay", "replay a capture file (pcap or pcapng) through the workers");
    cmd->add_option("file", o.file, "capture file")->required();
    cmd->add_option("--workers", o.workers, "worker threads (default: one per CPU, at most 128)")
        ->check(CLI::Range(1, PKTIO_MAX_WORKERS));
    cmd->add_option("--filter", o.filter, "libpcap filter expression");
    cmd->add_option("--queue", o.queue, "queue depth per worker")->check(CLI::Range(1, 100000000));
    cmd->add_flag("--conversations", o.conversations, "list every conversation");
    cmd->add_option("--workdir", o.workdir, "working directory to run in (default: a new one under $TMPDIR)");
    cmd->add_option("--split", o.split_dir, "write each worker's frames to DIR/worker-N.pcap");
    cmd->add_option("--work-us", o.work_us, "spend this many microseconds in the callback per frame")
        ->check(CLI::Range(0, 10000000));
    cmd->add_flag("--json", common.json, "print one JSON document");
    cmd->callback([&] { action = [&] { return run_replay(common, o); }; });
}

pktio_command_registrar replay_registrar(add_replay_command);

} // namespace
