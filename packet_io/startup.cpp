// SPDX-License-Identifier: BSD-3-Clause
// Start-up: dl_io_init makes the plan of every device (or of the replay's
// file), opens the capture handles as it says, draws the dispatch seed,
// starts live capture and creates the workers; dl_io_run starts the one loop
// that the plan chose (the replay's capture thread, the live capture
// threads, or the workers that read their own sockets) and parks its caller
// for good. Each loop lives in its mode's file: replay.cpp,
// live_capture.cpp, run_to_completion.cpp.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

// Set once by the first dl_io_run.
static std::atomic<bool> pio_running{false};

int dl_set_filter(pcap_t *handle, const char *filter_str)
{
    if (handle == nullptr || filter_str == nullptr || filter_str[0] == '\0')
        return 0;
    struct bpf_program program;
    if (pcap_compile(handle, &program, filter_str, 1, 0) < 0) {
        pio_message(PIO_MSG_AS_IS, "Compile pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    int r = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (r < 0) {
        pio_message(PIO_MSG_AS_IS, "Set pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    return 0;
}

constinit pio_capture_t pio_captures[PIO_MAX_CAPTURES] = {};
constinit int pio_capture_threads[2] = {1, 1};

void pio_capture_setup(pio_capture_t *c, const pio_capture_plan_t *plan, unsigned char dir, int k, pcap_t *handle)
{
    c->route_dir = dir;
    c->index = (unsigned char)(2 * k + dir);
    c->first_handle = k == 0;
    c->serial = plan->serial;
    c->immediate = plan->mode == PIO_PLAN_IMMEDIATE;
    c->wake_chain = plan->wake_chain;
    c->flush_us = plan->flush_us;
    c->handle = handle;
    c->ready = true;
}

// Closes what dl_io_init opened for live capture, where a later step failed.
static void close_live_devices()
{
    pio_close_live_direction(IO_DIR_UP);
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV)
        pio_close_live_direction(IO_DIR_DOWN);
}

PIO_EXPORT int dl_io_init(int, char **)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // The handles, workers and seed exist once per process.
    if (pio_initialised.load(std::memory_order_acquire)) {
        pio_error("dl_io_init has already succeeded, it cannot run twice");
        return -1;
    }
    if (!pio_env_load() || !pio_replay_shard_setup(g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) || !pio_make_plans())
        return -1;

    const bool replay = pio_plan_loop == PIO_LOOP_REPLAY;
    if (replay) {
        if (!pio_replay_open(errbuf))
            return -1;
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
    if (!replay && !pio_start_live_devices()) {
        close_live_devices();
        return -1;
    }

    pcap_create_work_thread();
    // Every capture thread's stage exists before its first frame.
    for (int dir = 0; dir < 2; dir++) {
        for (int i = 0; i < pio_capture_threads[dir]; i++) {
            pio_capture_t *c = &pio_captures[2 * i + dir];
            if (c->ready && !pio_intake_prepare(c))
                pio_fatal_error("Can't allocate the capture threads' staging memory");
        }
    }
    // Pairs with the acquire in dl_io_run and the setters: the handles, the
    // pool and the seed are complete before anyone sees the flag.
    pio_initialised.store(true, std::memory_order_release);
    return 0;
}

// Without its capture thread nothing would ever be read, and the host would
// wait for ever: like a worker that cannot start, this ends the process.
static void start_capture_thread(pio_capture_t *c, void *(*loop)(void *), const cpu_set_t *cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A host whose thread may not be narrowed keeps its own placement.
    if (cpus != nullptr)
        pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    int rc = pthread_create(&c->tid, &attr, loop, c);
    pthread_attr_destroy(&attr);
    if (rc != 0 && cpus != nullptr)
        rc = pthread_create(&c->tid, nullptr, loop, c);
    if (rc != 0)
        pio_fatal_error("Can't start the capture thread, %s", strerror(rc));
}

// A thread running loop for each capture record of each direction read,
// on the CPUs that the workers leave free where enough are.
static void start_capture_threads(void *(*loop)(void *))
{
    const int directions = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV && pio_plan_loop != PIO_LOOP_REPLAY ? 2 : 1;
    int threads = 0;
    for (int dir = 0; dir < directions; dir++)
        threads += pio_capture_threads[dir];
    cpu_set_t cpus;
    const cpu_set_t *where = pio_plan_capture_cpus(&cpus, threads);
    for (int dir = 0; dir < directions; dir++)
        for (int i = 0; i < pio_capture_threads[dir]; i++)
            start_capture_thread(&pio_captures[2 * i + dir], loop, where);
}

PIO_EXPORT void dl_io_run(void)
{
    if (!pio_initialised.load(std::memory_order_acquire)) {
        // No handle to capture from: say so and give the thread back rather
        // than park it for ever on nothing.
        pio_error("dl_io_run needs a successful dl_io_init first");
        return;
    }
    if (pio_running.exchange(true)) {
        pio_error("dl_io_run is already running");
        return;
    }
    pio_stop_at_process_end();
    // Nothing is read before dl_io_run, in any mode.
    switch (pio_plan_loop) {
    case PIO_LOOP_REPLAY:
        start_capture_threads(pio_replay_thread);
        break;
    case PIO_LOOP_CAPTURE_THREADS:
        start_capture_threads(pio_live_capture_thread);
        break;
    case PIO_LOOP_RUN_TO_COMPLETION:
        pio_rtc_start_reading();
        break;
    }
    for (;;)
        pause();
}
