// SPDX-License-Identifier: BSD-3-Clause
// Start-up and the capture threads: dl_io_init opens the capture handles
// (one or two live devices, or the file "dumpfile"), installs the filter,
// creates the workers and draws the dispatch seed; dl_io_run starts one
// capture thread per handle and parks its caller for good.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pcap_module.h"

static constexpr const char DUMPFILE[] = "dumpfile";

// Set once by the first dl_io_run. Each capture thread runs on its record in
// pio_captures, whose first byte is its direction.
static std::atomic<bool> pio_running{false};

int dl_set_filter(pcap_t *handle, const char *filter_str)
{
    if (handle == nullptr || filter_str == nullptr || filter_str[0] == '\0')
        return 0;
    struct bpf_program program;
    if (pcap_compile(handle, &program, filter_str, 1, 0) < 0) {
        printf("Compile pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    int r = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (r < 0) {
        printf("Set pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    return 0;
}

constinit pio_capture_t pio_captures[PIO_MAX_CAPTURES] = {};
constinit int pio_capture_threads[2] = {1, 1};

void pio_capture_setup(pio_capture_t *c, unsigned char dir, int k, pcap_t *handle)
{
    c->route_dir = dir;
    c->index = (unsigned char)(2 * k + dir);
    c->first_handle = k == 0;
    // A record set up by hand (tests feeding the intake) follows the
    // settings as they are now.
    pio_capture_plan_t now = {};
    const pio_capture_plan_t *plan = &pio_capture_plans[dir];
    if (!plan->made) {
        pio_plan_from_settings(&now);
        plan = &now;
    }
    c->replay = plan->mode == PIO_PLAN_REPLAY;
    c->serial = plan->serial;
    c->immediate = plan->mode == PIO_PLAN_IMMEDIATE;
    c->wake_chain = plan->wake_chain;
    c->flush_us = plan->flush_us;
    c->handle = handle;
    c->ready = true;
}

PIO_EXPORT int dl_io_init(int, char **)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // The handles, workers and seed exist once per process.
    if (pio_initialised.load(std::memory_order_acquire)) {
        pio_error("dl_io_init has already succeeded, it cannot run twice");
        return -1;
    }
    if (!pio_env_load() || !pio_replay_shard_setup(g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE))
        return -1;

    if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
        if (pio_topology_is_serial(g_pcap_topology_mode)) {
            pio_error("cap_mode is %d, but topology is serial!", g_pcap_cap_mode);
            return -1;
        }
        pio_plan_replay();
        pcap_up_handle = pio_open_dumpfile(DUMPFILE, errbuf);
        if (pcap_up_handle == nullptr) {
            pio_error("Can't open file:'%s', %s", DUMPFILE, errbuf);
            return -1;
        }
        dumpfile_name = DUMPFILE;
        pcap_down_handle = nullptr;
        process_bar_prt_init();
        const bool filter_installed = dl_set_filter(pcap_up_handle, g_pcap_cap_filter) == 0;
        pio_replay_window_open(pcap_up_handle, pio_dumpfile_regular_fd(), filter_installed);
        pio_capture_setup(&pio_captures[0], IO_DIR_UP, 0, pcap_up_handle);
        pio_capture_threads[IO_DIR_UP] = 1;
    } else {
        if (!pio_open_live_direction(IO_DIR_UP, g_pcap_up_dev_name, errbuf))
            return -1;
        if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV && !pio_open_live_direction(IO_DIR_DOWN, g_pcap_down_dev_name, errbuf)) {
            // Nothing will ever read the up handles: close them rather than
            // leave stale handles behind.
            pio_close_live_direction(IO_DIR_UP);
            return -1;
        }
    }

    dispatch_thread_rnd_num = (uint32_t)rand();
    // Capture starts on every device at once, now that every ring of every
    // device and the seed (the fanout program's constant) are there. Frames
    // wait in the rings until dl_io_run. The last step that can fail comes
    // before the workers: a failed start leaves no worker and no socket.
    if (g_pcap_cap_mode != CAP_MODEL_PCAP_DUMPFILE && !pio_start_live_devices()) {
        pio_close_live_direction(IO_DIR_UP);
        if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV)
            pio_close_live_direction(IO_DIR_DOWN);
        return -1;
    }

    pcap_create_work_thread();
    // Every capture thread's stage exists before its first frame.
    for (int dir = 0; dir < 2; dir++) {
        for (int i = 0; i < pio_capture_threads[dir]; i++) {
            pio_capture_t *c = &pio_captures[2 * i + dir];
            if (c->ready && !pio_intake_prepare(c)) {
                pio_fatal_error("Can't allocate the capture threads' staging memory");
            }
        }
    }
    // Pairs with the acquire in dl_io_run and the setters: the handles, the
    // pool and the seed are complete before anyone sees the flag.
    pio_initialised.store(true, std::memory_order_release);
    return 0;
}

// The end of a replay: whatever was read reaches the workers, every worker
// delivers what it was given and stops. At the end of the file the exit
// callback then runs on this thread; a replay that fails part-way ends the
// process instead, once every frame read before the failure is delivered.
static void end_replay(pio_capture_t *c, bool at_end_of_file)
{
    pio_intake_flush(c);
    if (at_end_of_file)
        printf("\033[32m[Notice]process dumpfile over!\033[0m\n");
    __pcap_nodify_work_thread(PKT_OP_EXIT);
    if (at_end_of_file)
        wait_all_work_thread();
    else
        pio_wait_workers_exited();
}

// One pass of a blocking pcap_dispatch that returns 0 once timeout_ms passes
// without a frame. libpcap's own blocking read in immediate mode wakes at
// every read timeout, and with the kernel's block ring it waits until a
// frame comes however long that takes; either way the wait is kept here:
// wait for the handle to become readable for at most timeout_ms, and only
// then read, still in blocking mode. While the wake chain holds workers the
// wait is cut short to serve it in time.
static int dispatch_within(pcap_t *handle, u_char *user, int timeout_ms)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        const uint64_t until = pio_monotonic_ns() + (uint64_t)timeout_ms * 1000000u;
        for (;;) {
            const uint64_t now = pio_monotonic_ns();
            uint64_t wait_ns = until > now ? until - now : 0, chain_ns = 0;
            const bool for_chain = pio_wake_chain_due(now, &chain_ns) && chain_ns < wait_ns;
            if (for_chain)
                wait_ns = chain_ns;
            const struct timespec ts = {(time_t)(wait_ns / 1000000000u), (long)(wait_ns % 1000000000u)};
            if (ppoll(&p, 1, &ts, nullptr) != 0)
                break;
            if (!for_chain)
                return 0;
        }
    }
    return pcap_dispatch(handle, -1, __pcap_pkt_handle, user);
}

// A blocking capture loop (no polling) makes no idle elements, so nothing
// needs it to wake on a quiet link but a request for libpcap's drop figure,
// which it then serves at once instead of waiting for the next frame.
static constexpr int PIO_QUIET_WAKE_MS = 50;

// In immediate mode a thread asleep in poll is woken by the kernel for each
// frame, and on veth that wake-up runs on the sender's CPU. After a read that
// brought frames, while frames come closer together than PIO_LIVE_SPIN_NS
// (pio_watch_t), the thread first checks the ring without sleeping (poll with
// no timeout registers no waiter); only then does it sleep. A slow or quiet
// link costs a wake-up per frame, then the 50 ms waits.
static constexpr int64_t PIO_LIVE_SPIN_NS = 20000;

static bool ring_ready_within(pcap_t *handle, uint64_t since, uint64_t watch_ns)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd < 0 || watch_ns == 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    const uint64_t until = since + watch_ns;
    do {
        int r = poll(&p, 1, 0);
        if (r != 0)
            return r > 0; // an interrupted poll goes on to the sleeping wait
        pio_cpu_relax();
    } while (pio_monotonic_ns() < until);
    return false;
}

// The capture thread's state between two capture calls.
struct capture_loop_t {
    pio_capture_t *c;
    bool had_frames = false;
    pio_watch_t watch;
    // When the ring last ran empty after frames; 0: not since the last frame.
    uint64_t idle_since = 0;
    // Live: when to look next whether the device has gone.
    uint64_t next_device_check = 0;
};

// One capture call, as the polling setting asks: the replay's blocking loop
// reads the file to its end; live, a blocking wait that returns after the
// quiet wake-up (polling 0) or the read timeout (polling < 0) without a
// frame, after a watch of the ring where frames have been coming close
// together (immediate mode); polling > 0, a non-blocking read.
static int capture_call(capture_loop_t &l, int polling)
{
    pio_capture_t *c = l.c;
    u_char *user = reinterpret_cast<u_char *>(c);
    if (c->replay && pio_replay_window_active())
        return pio_replay_window_loop(c->handle, user);
    if (polling == 0 && c->replay)
        return pcap_loop(c->handle, -1, __pcap_pkt_handle, user);
    if (polling > 0 || c->replay)
        return pcap_dispatch(c->handle, -1, __pcap_pkt_handle, user);
    if (polling == 0 && l.had_frames && c->immediate) {
        l.idle_since = pio_monotonic_ns();
        if (ring_ready_within(c->handle, l.idle_since, l.watch.budget_ns()))
            return pcap_dispatch(c->handle, -1, __pcap_pkt_handle, user);
    }
    return dispatch_within(c->handle, user, polling == 0 ? PIO_QUIET_WAKE_MS : PIO_READ_TIMEOUT_MS);
}

void *pcap_io_thread(void *arg)
{
    capture_loop_t l;
    l.c = pio_capture_of(static_cast<u_char *>(arg));
    l.watch.limit_ns = PIO_LIVE_SPIN_NS;
    pio_capture_t *c = l.c;
    pthread_setname_np(pthread_self(), "vorn");
    pio_thread_running(PIO_MAX_WORKERS + c->index);

    if (g_PollingFunNum > 0)
        pcap_setnonblock(c->handle, 1, c->errbuf);
    // Each of a device's capture threads makes the idle elements of the
    // workers it feeds (the fanout program gives it their frames): a worker
    // is told its link is quiet when the thread that reads its frames is.
    const int feeds_first = c->index / 2, feeds_step = pio_capture_threads[c->route_dir];
    for (;;) {
        const int polling = g_PollingFunNum;
        const int pcap_ret = capture_call(l, polling);
        if (pio_process_ending()) {
            // The host ends the process: a live ring goes now, beside the
            // workers' sockets (a file's handle is left: the exit handler
            // may still break its loop).
            if (!c->replay)
                pcap_close(c->handle);
            pio_thread_stop_for_end();
        }
        // Whatever the call captured goes to the workers now: before an idle
        // or exit element, and before the thread waits for more.
        pio_intake_flush(c);
        const uint64_t now = pio_monotonic_ns();
        pio_wake_chain_due(now);
        if (!c->replay && pio_device_check_due(now, &l.next_device_check) && pio_live_device_gone(c->handle))
            pio_end_capture_device_gone(c->route_dir);
        if (l.idle_since != 0 && pcap_ret > 0)
            l.watch.arrived_after(now - l.idle_since);
        l.idle_since = 0;
        l.had_frames = pcap_ret > 0;

        if (pcap_ret < 0) {
            // The other capture threads of a device that went away fail with
            // this one: one says why and ends the process, the others stop.
            if (!pio_claim_exit()) {
                pio_wait_for_process_end();
                continue;
            }
            printf("pcap err, %s\n", pcap_geterr(c->handle));
            if (c->replay)
                end_replay(c, false);
            pio_exit_failure();
        }
        if (pcap_ret > 0)
            continue;
        // Nothing came: the end of the file, or a quiet link.
        if (c->replay) {
            end_replay(c, true);
            pio_thread_done(PIO_MAX_WORKERS + c->index);
            // Nobody joins it: its resources go with it.
            pthread_detach(pthread_self());
            return nullptr;
        }
        pio_intake_serve_drop_request(c);
        if (polling != 0)
            pio_notify_workers(PKT_OP_IDLE, feeds_first, feeds_step);
    }
}

// Without its capture thread nothing would ever be read, and the host would
// wait for ever: like a worker that cannot start, this ends the process.
static void start_capture_thread(pio_capture_t *c, const cpu_set_t *cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A host whose thread may not be narrowed keeps its own placement.
    if (cpus != nullptr)
        pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    int rc = pthread_create(&c->tid, &attr, pcap_io_thread, c);
    pthread_attr_destroy(&attr);
    if (rc != 0 && cpus != nullptr)
        rc = pthread_create(&c->tid, nullptr, pcap_io_thread, c);
    if (rc != 0) {
        pio_fatal_error("Can't start the capture thread, %s", strerror(rc));
    }
}

PIO_EXPORT void dl_io_run(void)
{
    if (!pio_initialised.load(std::memory_order_acquire)) {
        // No handle to capture from: say so and give the thread back rather
        // than park it for ever on nothing.
        pio_error("dl_io_run needs a successful dl_io_init first");
        fflush(stdout);
        return;
    }
    if (pio_running.exchange(true)) {
        pio_error("dl_io_run is already running");
        fflush(stdout);
        return;
    }
    // The first thread of each direction is the one that reads its handle
    // slot (pcap_up_handle, pcap_down_handle).
    pio_stop_at_process_end();
    const bool two_devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV;
    cpu_set_t cpus;
    const cpu_set_t *where = pio_plan_capture_cpus(
        &cpus, pio_capture_threads[IO_DIR_UP] + (two_devices ? pio_capture_threads[IO_DIR_DOWN] : 0));
    for (int i = 0; i < pio_capture_threads[IO_DIR_UP]; i++)
        start_capture_thread(&pio_captures[2 * i + IO_DIR_UP], where);
    if (two_devices) {
        for (int i = 0; i < pio_capture_threads[IO_DIR_DOWN]; i++)
            start_capture_thread(&pio_captures[2 * i + IO_DIR_DOWN], where);
    }
    // Workers that read their own sockets start now: nothing is read
    // before dl_io_run, in any mode.
    pio_rtc_start_reading();
    for (;;)
        pause();
}
