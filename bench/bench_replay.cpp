// SPDX-License-Identifier: BSD-3-Clause
// bench_replay: a small host that replays a capture file through the real
// back end (libpacket_io_pcap.so loaded as pktio loads it; dl_io_init and
// dl_io_run in replay mode, one forked child per run, since the module lives
// for the process) and prints tables of frames per second against bare
// libpcap on the same file. Judges nothing.
//
//   bench_replay capture FILE64 FILEIMIX   capture path against bare libpcap
//   bench_replay scaling FILE64            workers x callback cost
//   bench_replay idle FILE64               8 idle workers against 1
//   bench_replay limit FILE64              the replay at the file's limit: the
//                                          targets against bare libpcap and the
//                                          machine, and replay shards
//   bench_replay targets FILE64            the scaling targets in rounds, ratios
//                                          within each round; PIO_BENCH_BACKENDS
//                                          (paths, ':' between) puts several
//                                          builds of the back end in each round
//   PIO_BENCH_THREADS=1 (any section)       each thread's CPU time against the
//                                          run's wall time, on standard error
//   bench_replay memory FILE64 FILEIMIX    peak resident memory against its bound
//   bench_replay one FILE64 N COST_US      one run, for profiling
//
// bench_frame_alloc (the same source linked with the back end's objects)
// adds `alloc FILE64`: frame-copy allocators side by side, set through the
// pio_frame_alloc / pio_frame_free seams.
//
// Every pthread_cond_wait of the back end is counted (an interposer exported
// by this program, or --wrap in the linked form): each such wait is a worker
// that went to sleep on an empty queue and was woken by a signal that found
// it waiting.
#include <dirent.h>
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <string>
#include <vector>

#include "backend.h"
#include "packet_io_services.h"
#include "pio_limits.h"
#ifdef PIO_BENCH_OBJECTS
#include "pcap_module.h"
#endif

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

static std::atomic<uint64_t> g_cond_waits{0};
#ifdef PIO_BENCH_OBJECTS
extern "C" int __real_pthread_cond_wait(pthread_cond_t *, pthread_mutex_t *);
extern "C" int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    g_cond_waits.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_cond_wait(c, m);
}
#else
// Exported from this executable, so the loaded back end binds to it.
extern "C" __attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *);
    static fn real = (fn)dlsym(RTLD_NEXT, "pthread_cond_wait");
    g_cond_waits.fetch_add(1, std::memory_order_relaxed);
    return real(c, m);
}
#endif

static backend g_be;

namespace {

// Runs per figure (the median is printed); PIO_BENCH_REPS sets it.
const int REPS = [] {
    const char *v = getenv("PIO_BENCH_REPS");
    int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 3;
}();

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

#ifdef PIO_BENCH_OBJECTS
// ---- frame-copy allocators ---------------------------------------------------------
using alloc_fn = void *(*)(size_t);
using free_fn = void (*)(void *);
struct allocator {
    const char *name;
    alloc_fn alloc;
    free_fn free;
};

void *(*je_mallocx_p)(size_t, int);
void (*je_dallocx_p)(void *, int);
void *je_alloc(size_t n) { return je_mallocx_p(n == 0 ? 1 : n, 0); }
void je_free(void *p)
{
    if (p != nullptr)
        je_dallocx_p(p, 0);
}
void *(*mi_malloc_p)(size_t);
void (*mi_free_p)(void *);
void *mi_alloc(size_t n) { return mi_malloc_p(n); }
void mi_free(void *p) { mi_free_p(p); }

std::vector<allocator> allocators()
{
    std::vector<allocator> v{{"default", nullptr, nullptr},
                             {"glibc", __libc_malloc, __libc_free}};
    // Local scope: neither may take over the process's malloc.
    if (void *h = dlopen("libjemalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        je_mallocx_p = (void *(*)(size_t, int))dlsym(h, "mallocx");
        je_dallocx_p = (void (*)(void *, int))dlsym(h, "dallocx");
        if (je_mallocx_p && je_dallocx_p)
            v.push_back({"jemalloc", je_alloc, je_free});
    }
    if (void *h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        mi_malloc_p = (void *(*)(size_t))dlsym(h, "mi_malloc");
        mi_free_p = (void (*)(void *))dlsym(h, "mi_free");
        if (mi_malloc_p && mi_free_p)
            v.push_back({"mimalloc", mi_alloc, mi_free});
    }
    return v;
}

#endif

// ---- bare libpcap -------------------------------------------------------------------
void empty_handler(u_char *, const struct pcap_pkthdr *, const u_char *) {}
void copy_handler(u_char *, const struct pcap_pkthdr *h, const u_char *d)
{
    void *p = __libc_malloc(h->caplen);
    memcpy(p, d, h->caplen);
    asm volatile("" : : "r"(p) : "memory");
    __libc_free(p);
}

// Frames per second of one pcap_loop over the file, or 0.
double bare_run(const std::string &file, pcap_handler handler, long *frames_out = nullptr)
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(file.c_str(), err);
    if (p == nullptr) {
        fprintf(stderr, "bench_replay: %s: %s\n", file.c_str(), err);
        exit(1);
    }
    long frames = 0;
    struct counting {
        pcap_handler h;
        long *n;
    } c{handler, &frames};
    double t0 = now_s();
    pcap_loop(
        p, -1,
        [](u_char *u, const struct pcap_pkthdr *h, const u_char *d) {
            auto *c = reinterpret_cast<counting *>(u);
            ++*c->n;
            c->h(nullptr, h, d);
        },
        reinterpret_cast<u_char *>(&c));
    double t1 = now_s();
    pcap_close(p);
    if (frames_out)
        *frames_out = frames;
    return (double)frames / (t1 - t0);
}

// ---- one replay through the back end, in a child ------------------------------------
struct run_result {
    double fps = 0;
    double frames = 0;
    double hwm_kb = 0;       // VmHWM at the end
    double base_kb = 0;      // VmRSS just after dl_io_init
    double cond_waits = 0;   // worker sleeps on its condition
    double worker_vcs = 0;   // voluntary context switches of the workers
    double capture_vcs = 0;  // ... of the capture thread
    double busiest = 1;      // the busiest worker's frames over the mean: the dispatch's imbalance
    double ok = 0;
};

struct alignas(64) frame_counter {
    std::atomic<uint64_t> n{0};
};
frame_counter g_frames[PIO_MAX_WORKERS];
int g_cost_ns;
int g_workers = 1;
double g_t0;
int g_result_fd = -1;
long g_base_kb;

int cb(const raw_pkt_t *, unsigned char, int thread_num)
{
    g_frames[thread_num].n.fetch_add(1, std::memory_order_relaxed);
    if (g_cost_ns > 0) {
        struct timespec s, t;
        clock_gettime(CLOCK_MONOTONIC, &s);
        do
            clock_gettime(CLOCK_MONOTONIC, &t);
        while ((t.tv_sec - s.tv_sec) * 1000000000L + (t.tv_nsec - s.tv_nsec) < g_cost_ns);
    }
    return 0;
}

long status_kb(const char *path, const char *key)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long v = 0;
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, klen) == 0)
            v = atol(line + klen);
    fclose(f);
    return v;
}

// Sums voluntary context switches of this process's threads by name.
void thread_switches(double &workers, double &capture)
{
    workers = capture = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = "";
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (fgets(comm, sizeof comm, f) == nullptr)
                comm[0] = 0;
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = 0;
        double v = (double)status_kb((base + "/status").c_str(), "voluntary_ctxt_switches:");
        if (strncmp(comm, "vorn_pkt", 8) == 0)
            workers += v;
        else if (strcmp(comm, "vorn") == 0)
            capture += v;
    }
    closedir(d);
}

// PIO_BENCH_THREADS: each thread's time on a CPU and waiting for one
// (schedstat) against the run's wall time, and each worker's frames, on
// standard error: a worker that is on a CPU for less than its share of the
// wall time waited for frames or for a wake-up.
void report_threads(double wall_s)
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = "", stat[256] = "";
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (fgets(comm, sizeof comm, f) == nullptr)
                comm[0] = 0;
            fclose(f);
        }
        if (FILE *f = fopen((base + "/schedstat").c_str(), "r")) {
            if (fgets(stat, sizeof stat, f) == nullptr)
                stat[0] = 0;
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = 0;
        unsigned long long run = 0, wait = 0, slices = 0;
        if (sscanf(stat, "%llu %llu %llu", &run, &wait, &slices) == 3)
            fprintf(stderr, "%-16s on CPU %7.1f ms, waiting for one %6.1f ms, %llu slices (wall %.1f ms)\n", comm,
                    (double)run / 1e6, (double)wait / 1e6, slices, wall_s * 1e3);
    }
    closedir(d);
    for (int i = 0; i < g_workers; i++)
        fprintf(stderr, "worker %d: %llu frames\n", i, (unsigned long long)g_frames[i].n.load());
}

void on_exit_cb()
{
    run_result r;
    double t1 = now_s();
    if (getenv("PIO_BENCH_THREADS") != nullptr)
        report_threads(t1 - g_t0);
    double most = 0;
    for (auto &c : g_frames) {
        double n = (double)c.n.load(std::memory_order_relaxed);
        r.frames += n;
        most = std::max(most, n);
    }
    r.busiest = r.frames > 0 ? most / (r.frames / g_workers) : 1;
    r.fps = r.frames / (t1 - g_t0);
    r.hwm_kb = (double)status_kb("/proc/self/status", "VmHWM:");
    r.base_kb = (double)g_base_kb;
    r.cond_waits = (double)g_cond_waits.load(std::memory_order_relaxed);
    thread_switches(r.worker_vcs, r.capture_vcs);
    r.ok = 1;
    if (write(g_result_fd, &r, sizeof r) != (ssize_t)sizeof r)
        _exit(2);
    _exit(0);
}

struct run_cfg {
    int workers = 1;
    double cost_us = 0;
    // Where given, the child loads this build of the back end instead.
    const char *backend = nullptr;
    int queue = 10000;
    // A replay shard ("p/M", PACKET_IO_REPLAY_SHARD) and the CPUs its
    // process may use (the workers' binding folds onto them); null: none.
    const char *shard = nullptr;
    const cpu_set_t *cpus = nullptr;
#ifdef PIO_BENCH_OBJECTS
    allocator alloc{"default", nullptr, nullptr};
    // The hand-off's settings; negative: the back end's default.
    int batch = -1;
    int spin_ns = -1;
    long store_bytes = -1;
    int wake_elems = -1;
#endif
};

std::string g_workdir;

struct replay_child {
    pid_t pid = -1;
    int fd = -1;
};

// Starts one replay in a child; replay_finish collects its result.
replay_child replay_start(const run_cfg &c)
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        g_result_fd = p[1];
        if (c.shard != nullptr)
            setenv("PACKET_IO_REPLAY_SHARD", c.shard, 1);
        if (c.cpus != nullptr)
            sched_setaffinity(0, sizeof *c.cpus, c.cpus);
        if (chdir(g_workdir.c_str()) != 0 || freopen("/dev/null", "w", stdout) == nullptr)
            _exit(2);
        g_cost_ns = (int)(c.cost_us * 1000);
        g_workers = c.workers;
#ifdef PIO_BENCH_OBJECTS
        if (c.alloc.alloc != nullptr) {
            pio_frame_alloc = c.alloc.alloc;
            pio_frame_free = c.alloc.free;
        }
        if (c.batch >= 0)
            pio_batch_size = c.batch;
        if (c.spin_ns >= 0)
            pio_spin_ns = c.spin_ns;
        if (c.store_bytes >= 0)
            pio_frame_store_bytes = c.store_bytes;
        if (c.wake_elems >= 0)
            pio_replay_wake_elems = c.wake_elems;
#endif
#ifndef PIO_BENCH_OBJECTS
        std::string err;
        if (c.backend != nullptr && !backend_load(g_be, c.backend, err))
            _exit(5);
#endif
        g_be.dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
        g_be.dl_io_set_work_thread_num(c.workers);
        g_be.dl_io_set_cap_buf_queue(c.queue);
        g_be.dl_io_register_cb(cb);
        g_be.dl_io_register_exit_cb(on_exit_cb);
        if (g_be.dl_io_init(0, nullptr) != 0)
            _exit(3);
        // After start-up: what grows from here is the queues and the frames
        // in them (a queue's ring is reserved at its first append).
        g_base_kb = status_kb("/proc/self/status", "VmRSS:");
        // As pktio does: the capture thread off the workers' CPUs 1..N.
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > c.workers)
            bind_thread_to_cpuid(0);
        g_t0 = now_s();
        g_be.dl_io_run();
        _exit(4);
    }
    close(p[1]);
    return {pid, p[0]};
}

run_result replay_finish(const replay_child &ch)
{
    run_result r;
    if (ch.fd < 0 || read(ch.fd, &r, sizeof r) != (ssize_t)sizeof r)
        r = {};
    if (ch.fd >= 0)
        close(ch.fd);
    int status;
    if (ch.pid > 0)
        waitpid(ch.pid, &status, 0);
    return r;
}

run_result replay_once(const run_cfg &c) { return replay_finish(replay_start(c)); }

// Medians over REPS runs, field by field.
run_result replay_median(const run_cfg &c, int reps = REPS)
{
    std::vector<run_result> rs;
    for (int i = 0; i < reps; i++)
        rs.push_back(replay_once(c));
    auto med = [&](double run_result::*f) {
        std::vector<double> v;
        for (auto &r : rs)
            v.push_back(r.*f);
        return median(v);
    };
    run_result m;
    for (auto f : {&run_result::fps, &run_result::frames, &run_result::hwm_kb, &run_result::base_kb,
                   &run_result::cond_waits, &run_result::worker_vcs, &run_result::capture_vcs, &run_result::busiest, &run_result::ok})
        m.*f = med(f);
    return m;
}

void set_file(const std::string &file)
{
    char tmpl[] = "/tmp/bench-replay-XXXXXX";
    static std::vector<std::string> made;
    if (g_workdir.empty()) {
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        g_workdir = tmpl;
    }
    char real[4096];
    if (realpath(file.c_str(), real) == nullptr) {
        perror(file.c_str());
        exit(1);
    }
    std::string link = g_workdir + "/dumpfile";
    unlink(link.c_str());
    if (symlink(real, link.c_str()) != 0) {
        perror("symlink");
        exit(1);
    }
}

void cleanup_workdir()
{
    if (g_workdir.empty())
        return;
    unlink((g_workdir + "/dumpfile").c_str());
    unlink((g_workdir + "/read_dumpfile_progress.log").c_str());
    rmdir(g_workdir.c_str());
}

const char *base(const std::string &f)
{
    size_t s = f.rfind('/');
    return s == std::string::npos ? f.c_str() : f.c_str() + s + 1;
}

// Rounds of side-by-side runs: each round runs every contender once, in
// turn, and a ratio is taken within the round; the median of those ratios
// is steadier than a ratio of medians on a machine whose speed drifts.
void section_capture(const std::string &f64, const std::string &fimix)
{
    printf("%-12s %12s %12s %12s %10s %10s %14s\n", "file", "bare Mfps", "bare+copy", "replay N=1", "vs bare",
           "vs copy", "sleeps/frame");
    for (const std::string &f : {f64, fimix}) {
        std::vector<double> bare, copy, rep, vs_bare, vs_copy, sleeps;
        set_file(f);
        for (int i = 0; i < REPS; i++) {
            bare.push_back(bare_run(f, empty_handler));
            copy.push_back(bare_run(f, copy_handler));
            run_result r = replay_once(run_cfg{});
            rep.push_back(r.fps);
            vs_bare.push_back(r.fps / bare.back());
            vs_copy.push_back(r.fps / copy.back());
            sleeps.push_back(r.cond_waits / std::max(r.frames, 1.0));
        }
        printf("%-12s %12.2f %12.2f %12.2f %10.2f %10.2f %14.3f\n", base(f), median(bare) / 1e6,
               median(copy) / 1e6, median(rep) / 1e6, median(vs_bare), median(vs_copy), median(sleeps));
    }
}

// What the machine itself gives N busy threads: N threads on the workers'
// CPUs (1..N), each running the busiest worker's share of the frames through
// the same callback, and nothing else. On a virtual machine whose CPUs are
// shared (time stolen by the hypervisor) this is below N / cost; it is the
// ceiling a hand-off can reach on this machine.
double machine_ceiling(int n, double cost_us, double frames, double busiest)
{
    const long per = (long)(frames / n * busiest);
    std::vector<pthread_t> ts((size_t)n);
    struct arg_t {
        int cpu;
        long per;
    };
    std::vector<arg_t> args((size_t)n);
    g_cost_ns = (int)(cost_us * 1000);
    double t0 = now_s();
    for (int i = 0; i < n; i++) {
        args[(size_t)i] = {i + 1, per};
        pthread_create(&ts[(size_t)i], nullptr,
                       [](void *p) -> void * {
                           auto *a = static_cast<arg_t *>(p);
                           bind_thread_to_cpuid(a->cpu);
                           for (long k = 0; k < a->per; k++)
                               cb(nullptr, 0, a->cpu - 1);
                           return nullptr;
                       },
                       &args[(size_t)i]);
    }
    for (auto &t : ts)
        pthread_join(t, nullptr);
    double wall = now_s() - t0;
    g_cost_ns = 0;
    for (auto &c : g_frames)
        c.n.store(0, std::memory_order_relaxed);
    return frames / wall;
}

void section_scaling(const std::string &f64)
{
    set_file(f64);
    const int ns[] = {1, 2, 4, 8};
    const double costs[] = {0, 1, 5};
    double limit = 0;
    // With a callback cost the busiest worker sets the pace: "busiest" is its
    // share of the frames over the mean (the dispatch's imbalance, a property
    // of the traffic), "eff busiest" the rate against that worker's ideal.
    // "machine Mfps": the same callbacks on N threads without the back end
    // (the busiest worker's share each); "vs machine" the rate against it.
    printf("%-8s %-8s %12s %12s %10s %10s %14s %9s %12s %13s %11s\n", "workers", "cost us", "Mfps", "ideal Mfps",
           "eff", "vs N=1", "sleeps/frame", "busiest", "eff busiest", "machine Mfps", "vs machine");
    double one = 0;
    for (double cost : costs)
        for (int n : ns) {
            run_cfg c;
            c.workers = n;
            c.cost_us = cost;
            run_result r = replay_median(c);
            if (cost == 0 && n == 1)
                limit = r.fps; // the capture path's own limit
            if (n == 1)
                one = r.fps;
            double ideal = cost > 0 ? std::min(n / (cost * 1e-6), limit) : limit;
            double ideal_busiest = cost > 0 ? std::min(n / (cost * 1e-6 * r.busiest), limit) : limit;
            double machine = 0;
            if (cost > 0) {
                std::vector<double> m;
                for (int i = 0; i < REPS; i++)
                    m.push_back(std::min(machine_ceiling(n, cost, r.frames, r.busiest), limit));
                machine = median(m);
            }
            printf("%-8d %-8.0f %12.3f %12.3f %10.2f %10.2f %14.3f %9.3f %12.2f", n, cost, r.fps / 1e6, ideal / 1e6,
                   r.fps / ideal, r.fps / one, r.cond_waits / std::max(r.frames, 1.0), r.busiest,
                   r.fps / ideal_busiest);
            if (cost > 0)
                printf(" %13.3f %11.2f\n", machine / 1e6, r.fps / machine);
            else
                printf(" %13s %11s\n", "-", "-");
        }
}

void section_idle(const std::string &f64)
{
    set_file(f64);
    printf("%-8s %12s %10s %16s %16s %16s\n", "workers", "Mfps", "vs N=1", "cond sleeps/fr", "worker vcs/fr",
           "capture vcs/fr");
    // Rounds of N=1, 4, 8 side by side; "vs N=1" is the median of the
    // ratios within each round.
    const int ns[] = {1, 4, 8};
    std::vector<run_result> runs[3];
    std::vector<double> ratio[3];
    for (int i = 0; i < REPS; i++)
        for (int k = 0; k < 3; k++) {
            run_cfg c;
            c.workers = ns[k];
            runs[k].push_back(replay_once(c));
            ratio[k].push_back(runs[k].back().fps / runs[0].back().fps);
        }
    for (int k = 0; k < 3; k++) {
        auto med = [&](double run_result::*f, bool per_frame) {
            std::vector<double> v;
            for (auto &r : runs[k])
                v.push_back(per_frame ? r.*f / std::max(r.frames, 1.0) : r.*f);
            return median(v);
        };
        printf("%-8d %12.3f %10.2f %16.3f %16.3f %16.4f\n", ns[k], med(&run_result::fps, false) / 1e6,
               median(ratio[k]), med(&run_result::cond_waits, true), med(&run_result::worker_vcs, true),
               med(&run_result::capture_vcs, true));
    }
}

// The two scaling targets, in rounds: each round runs, for each build of the
// back end, 1 and 8 workers with a callback that does nothing and 8 workers
// with a 1 us callback, and the machine's ceiling for the latter (section 2's,
// from that run's frames and its busiest worker's share); the ratios are
// taken within the round, and their medians printed.
void section_targets(const std::string &f64)
{
    set_file(f64);
    std::vector<std::string> builds;
    if (const char *v = getenv("PIO_BENCH_BACKENDS")) {
        std::string all = v;
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string::npos)
                end = all.size();
            if (end > at)
                builds.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    }
    if (builds.empty())
        builds.push_back("");
    const size_t nb = builds.size();
    std::vector<std::vector<double>> idle(nb), vs_machine(nb), one(nb), eight(nb), eight1(nb), machine(nb), sleeps(nb);
    for (int i = 0; i < REPS; i++)
        for (size_t b = 0; b < nb; b++) {
            run_cfg c;
            c.backend = builds[b].empty() ? nullptr : builds[b].c_str();
            const run_result r1 = replay_once(c);
            c.workers = 8;
            const run_result r8 = replay_once(c);
            c.cost_us = 1;
            const run_result r81 = replay_once(c);
            const double m = std::min(machine_ceiling(8, 1, r81.frames, r81.busiest), r1.fps);
            one[b].push_back(r1.fps);
            eight[b].push_back(r8.fps);
            eight1[b].push_back(r81.fps);
            machine[b].push_back(m);
            idle[b].push_back(r8.fps / r1.fps);
            vs_machine[b].push_back(r81.fps / m);
            sleeps[b].push_back(r81.cond_waits / std::max(r81.frames, 1.0));
        }
    printf("%-40s %9s %9s %10s %11s %11s %12s %14s\n", "build", "N=1 Mfps", "N=8 Mfps", "8 vs 1", "8x1us Mfps",
           "machine", "vs machine", "sleeps/frame");
    for (size_t b = 0; b < nb; b++)
        printf("%-40s %9.3f %9.3f %10.2f %11.3f %11.3f %12.2f %14.4f\n",
               builds[b].empty() ? "this build" : builds[b].c_str(), median(one[b]) / 1e6, median(eight[b]) / 1e6,
               median(idle[b]), median(eight1[b]) / 1e6, median(machine[b]) / 1e6, median(vs_machine[b]),
               median(sleeps[b]));
}

// The first frame's length: the frame size of a file of one size.
long frame_bytes_of(const std::string &file, double &avg)
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(file.c_str(), err);
    if (p == nullptr)
        return 0;
    struct pcap_pkthdr *h;
    const u_char *d;
    long maxlen = 0, n = 0;
    double sum = 0;
    while (pcap_next_ex(p, &h, &d) == 1) {
        maxlen = std::max(maxlen, (long)h->caplen);
        sum += h->caplen;
        n++;
    }
    pcap_close(p);
    avg = n ? sum / (double)n : 0;
    return maxlen;
}

void section_memory(const std::string &f64, const std::string &fimix)
{
#ifdef PIO_BENCH_OBJECTS
    const double batch = pio_batch_size, store = (double)pio_frame_store_bytes;
#else
    // The back end's defaults (workers.cpp, frame_store.cpp); bench/run runs
    // this table from the build linked with the back end's objects, which
    // reads them.
    const double batch = 256, store = 256 << 10;
#endif
    // What the replay touches besides frames and elements: thread stacks,
    // the allocator's own pages, libpcap's read buffer (the soak test's).
    const double allowance = 4 << 20;
    printf("bound = workers x (depth + 1 queued + %g staged + %g taken) x (72 + largest frame)"
           " + workers x %.0f KB frame store + %.0f MB allowance\n",
           batch, batch, store / 1024, allowance / 1048576);
    printf("%-12s %-8s %-6s %10s %10s %10s %12s %8s\n", "file", "workers", "cost", "base MB", "peak MB",
           "growth MB", "bound MB", "growth/bound");
    for (const std::string &f : {f64, fimix}) {
        double avg;
        long maxlen = frame_bytes_of(f, avg);
        set_file(f);
        run_cfg c;
        c.workers = 8;
        c.cost_us = 5; // slow workers: every queue fills to its depth
        run_result r = replay_median(c, 1);
        double bound = (double)c.workers * (c.queue + 1 + 2 * batch) * (72.0 + (double)maxlen) +
                       (double)c.workers * store + allowance;
        double growth = (r.hwm_kb - r.base_kb) * 1024;
        printf("%-12s %-8d %-6s %10.1f %10.1f %10.1f %12.1f %8.2f\n", base(f), c.workers, "5us", r.base_kb / 1024,
               r.hwm_kb / 1024, growth / 1048576, bound / 1048576, growth / bound);
    }
}

#ifdef PIO_BENCH_OBJECTS
void section_alloc(const std::string &f64)
{
    set_file(f64);
    auto al = allocators();
    printf("%-10s", "allocator");
    for (int n : {1, 2, 8})
        printf("   N=%d Mfps", n);
    printf("\n");
    for (auto &a : al) {
        printf("%-10s", a.name);
        for (int n : {1, 2, 8}) {
            run_cfg c;
            c.workers = n;
            c.alloc = a;
            c.cost_us = n == 8 ? 0.2 : 0;
            printf(" %11.3f", replay_median(c).fps / 1e6);
            fflush(stdout);
        }
        printf("\n");
    }
}


// Each change of the hand-off on and off, side by side: a batch of one
// element without watching the queue and with a heap block per frame is the
// per-frame protocol.
void section_handoff(const std::string &f64)
{
    set_file(f64);
    struct variant {
        const char *name;
        int batch, spin_ns;
        long store;
        int wake; // replay: elements queued before a sleeping worker is woken
    };
    const long store = 1L << 20;
    const long kb256 = 256L << 10;
    const variant vs[] = {
        {"per frame: batch 1, no watch, heap", 1, 0, 0, 1},
        {"batch 256, no watch, heap", 256, 0, 0, 1},
        {"batch 256, watch 50us, heap", 256, 50000, 0, 1},
        {"batch 256, watch 50us, store 1 MB", 256, 50000, store, 1},
        {"batch 32, watch 50us, store", 32, 50000, store, 1},
        {"batch 64, watch 50us, store", 64, 50000, store, 1},
        {"batch 128, watch 50us, store", 128, 50000, store, 1},
        {"batch 256, watch 20us, store", 256, 20000, store, 1},
        {"batch 256, watch 100us, store", 256, 100000, store, 1},
        {"batch 256, watch 50us, store 256 KB", 256, 50000, kb256, 1},
        {"batch 256, watch 50us, store 4 MB", 256, 50000, 4L << 20, 1},
        {"  ... 256 KB, wake at 1024 queued", 256, 50000, kb256, 1024},
        {"  ... 256 KB, wake at 2048 queued", 256, 50000, kb256, 2048},
        {"  ... 256 KB, wake at 4096 queued", 256, 50000, kb256, 4096},
        {"  ... 1 MB, wake at 2048 queued", 256, 50000, store, 2048},
    };
    printf("%-36s %9s %9s %9s %9s %12s %12s\n", "hand-off", "N=1 Mfps", "N=4 Mfps", "N=8 Mfps", "8x5us eff",
           "8/1", "sleeps/fr N=8");
    // PIO_BENCH_ROWS=TEXT: only the rows whose name holds TEXT.
    const char *only = getenv("PIO_BENCH_ROWS");
    for (const variant &v : vs) {
        if (only != nullptr && strstr(v.name, only) == nullptr)
            continue;
        double fps[3];
        double sleeps8 = 0;
        int k = 0;
        for (int n : {1, 4, 8}) {
            run_cfg c;
            c.workers = n;
            c.batch = v.batch;
            c.spin_ns = v.spin_ns;
            c.store_bytes = v.store;
            c.wake_elems = v.wake;
            run_result r = replay_median(c);
            fps[k++] = r.fps;
            if (n == 8)
                sleeps8 = r.cond_waits / std::max(r.frames, 1.0);
        }
        run_cfg slow;
        slow.workers = 8;
        slow.cost_us = 5;
        slow.batch = v.batch;
        slow.spin_ns = v.spin_ns;
        slow.store_bytes = v.store;
        slow.wake_elems = v.wake;
        run_result rs = replay_median(slow);
        double ideal = std::min(8 / 5e-6, fps[0]);
        printf("%-36s %9.3f %9.3f %9.3f %9.2f %12.2f %12.4f\n", v.name, fps[0] / 1e6, fps[1] / 1e6, fps[2] / 1e6,
               rs.fps / ideal, fps[2] / fps[0], sleeps8);
    }
}

#endif

} // namespace

// The replay at the file's limit, side by side in rounds (ratios within each
// round, medians printed): one worker against bare libpcap reading and
// copying the same file; 4 and 8 no-op workers against one; 8 workers with
// a 1 us and a 5 us callback against the machine's ceiling (the same
// callbacks on 8 threads with the frames each worker got); and M = 4 shards
// of 4 workers each with a 5 us callback, run at once, each on its own
// quarter of this process's CPUs, against one process of 16 workers and one
// of 4. PIO_BENCH_BACKENDS (paths, ':' between) adds builds to each round
// for the rows without shards.
void section_limit(const std::string &f64)
{
    set_file(f64);
    std::vector<std::string> builds = {""};
    if (const char *v = getenv("PIO_BENCH_BACKENDS")) {
        std::string all = v;
        for (size_t at = 0; at <= all.size();) {
            size_t end = all.find(':', at);
            if (end == std::string::npos)
                end = all.size();
            if (end > at)
                builds.push_back(all.substr(at, end - at));
            at = end + 1;
        }
    }
    const size_t nb = builds.size();
    enum { ONE, VS_COPY, FOUR, EIGHT, E1, E1_M, E5, E5_M, COLS };
    std::vector<std::vector<std::vector<double>>> col(nb, std::vector<std::vector<double>>(COLS));
    std::vector<double> copy, sh, sh_vs16, sh_vs4, sh_frames_ok;
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &mine))
            cpus.push_back(i);
    constexpr int M = 4;
    std::vector<cpu_set_t> quarter(M);
    for (int p = 0; p < M; p++) {
        CPU_ZERO(&quarter[(size_t)p]);
        for (size_t i = (size_t)p * cpus.size() / M; i < (size_t)(p + 1) * cpus.size() / M; i++)
            CPU_SET(cpus[i], &quarter[(size_t)p]);
    }
    for (int round = 0; round < REPS; round++) {
        copy.push_back(bare_run(f64, copy_handler));
        for (size_t b = 0; b < nb; b++) {
            run_cfg c;
            c.backend = builds[b].empty() ? nullptr : builds[b].c_str();
            auto &k = col[b];
            const run_result r1 = replay_once(c);
            k[ONE].push_back(r1.fps);
            k[VS_COPY].push_back(r1.fps / copy.back());
            c.workers = 4;
            k[FOUR].push_back(replay_once(c).fps / r1.fps);
            c.workers = 8;
            k[EIGHT].push_back(replay_once(c).fps / r1.fps);
            for (double cost : {1.0, 5.0}) {
                c.cost_us = cost;
                const run_result r = replay_once(c);
                const double m = std::min(machine_ceiling(8, cost, r.frames, r.busiest), r1.fps);
                k[cost == 1 ? E1 : E5].push_back(r.fps);
                k[cost == 1 ? E1_M : E5_M].push_back(r.fps / m);
            }
        }
        // Shards: four processes at once; their rate is the file's frames
        // over the time until the last one ends.
        run_cfg c;
        c.cost_us = 5;
        c.workers = 16;
        const run_result r16 = replay_once(c);
        c.workers = 4;
        const run_result r4 = replay_once(c);
        std::vector<std::string> texts;
        std::vector<replay_child> kids;
        const double t0 = now_s();
        for (int p = 0; p < M; p++) {
            texts.push_back(std::to_string(p) + "/" + std::to_string(M));
            run_cfg s = c;
            s.shard = texts.back().c_str();
            s.cpus = &quarter[(size_t)p];
            kids.push_back(replay_start(s));
        }
        double frames = 0;
        for (auto &k : kids)
            frames += replay_finish(k).frames;
        const double fps = frames / (now_s() - t0);
        sh.push_back(fps);
        sh_vs16.push_back(fps / r16.fps);
        sh_vs4.push_back(fps / r4.fps);
        sh_frames_ok.push_back(frames == r4.frames ? 1 : 0);
    }
    printf("bare libpcap read + copy: %.3f Mfps\n", median(copy) / 1e6);
    printf("%-40s %9s %8s %8s %8s %10s %8s %10s %8s\n", "build", "N=1 Mfps", "vs copy", "4 vs 1", "8 vs 1",
           "8x1us Mfps", "vs mach", "8x5us Mfps", "vs mach");
    for (size_t b = 0; b < nb; b++) {
        auto &k = col[b];
        printf("%-40s %9.3f %8.2f %8.2f %8.2f %10.3f %8.2f %10.3f %8.2f\n",
               builds[b].empty() ? "this build" : builds[b].c_str(), median(k[ONE]) / 1e6, median(k[VS_COPY]),
               median(k[FOUR]), median(k[EIGHT]), median(k[E1]) / 1e6, median(k[E1_M]), median(k[E5]) / 1e6,
               median(k[E5_M]));
    }
    printf("shards (this build): %d x 4 workers x 5 us at once, each on %zu of %zu CPUs: %.3f Mfps, %.2f x one "
           "process of 16 workers, %.2f x one of 4; every frame delivered once in %.0f of %d rounds\n",
           M, cpus.size() / M, cpus.size(), median(sh) / 1e6, median(sh_vs16), median(sh_vs4),
           std::accumulate(sh_frames_ok.begin(), sh_frames_ok.end(), 0.0), REPS);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: bench_replay capture|scaling|idle|memory|alloc FILE64 [FILEIMIX]\n");
        return 2;
    }
    int probe = socket(AF_INET, SOCK_PACKET, htons(3));
    if (probe < 0) {
        printf("bench_replay: every worker opens a packet socket; run as root or with CAP_NET_RAW\n");
        return 0;
    }
    close(probe);
#ifdef PIO_BENCH_OBJECTS
    g_be.dl_io_set_cap_mode = dl_io_set_cap_mode;
    g_be.dl_io_set_work_thread_num = dl_io_set_work_thread_num;
    g_be.dl_io_set_cap_buf_queue = dl_io_set_cap_buf_queue;
    g_be.dl_io_register_cb = dl_io_register_cb;
    g_be.dl_io_register_exit_cb = dl_io_register_exit_cb;
    g_be.dl_io_init = dl_io_init;
    g_be.dl_io_run = dl_io_run;
#else
    std::string err;
    // PIO_BENCH_BACKEND: another build of the back end, for side-by-side runs.
    const char *other = getenv("PIO_BENCH_BACKEND");
    if (!backend_load(g_be, other != nullptr ? other : "", err)) {
        fprintf(stderr, "bench_replay: %s\n", err.c_str());
        return 1;
    }
#endif
    std::string what = argv[1], f64 = argv[2], fimix = argc > 3 ? argv[3] : argv[2];
    if (what == "capture")
        section_capture(f64, fimix);
    else if (what == "scaling")
        section_scaling(f64);
    else if (what == "idle")
        section_idle(f64);
    else if (what == "targets")
        section_targets(f64);
    else if (what == "limit")
        section_limit(f64);
    else if (what == "memory")
        section_memory(f64, fimix);
#ifdef PIO_BENCH_OBJECTS
    else if (what == "alloc")
        section_alloc(f64);
    else if (what == "handoff")
        section_handoff(f64);
#endif
    else if (what == "one" && argc > 4) {
        // One run, for profiling: bench_replay one FILE WORKERS COST_US
        set_file(f64);
        run_cfg c;
        c.workers = atoi(argv[3]);
        c.cost_us = atof(argv[4]);
        run_result r = replay_once(c);
        printf("%.3f Mfps, %.3f cond sleeps/frame, worker vcs %.0f, capture vcs %.0f, busiest/mean %.3f\n",
               r.fps / 1e6, r.cond_waits / std::max(r.frames, 1.0), r.worker_vcs, r.capture_vcs, r.busiest);
    }
    else {
        fprintf(stderr, "bench_replay: unknown table %s\n", what.c_str());
        return 2;
    }
    cleanup_workdir();
    return 0;
}
