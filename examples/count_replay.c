/* SPDX-License-Identifier: BSD-3-Clause */
/* count_replay: replays a capture file through N workers and prints how
 * many frames and bytes each worker received.
 *
 * It links the back end and takes the reference host kit for the host
 * services:
 *     cc count_replay.c $(pkg-config --cflags --libs kova_host) -o count_replay
 * Every worker opens a packet socket, so run it as root (or give the binary
 * cap_net_raw):
 *     sudo ./count_replay /path/to/capture.pcap 4
 * Standard output holds its report only; the back end's lines go to
 * standard error (replay_setup.h).
 */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>

#include "packet_io.h"
#include "replay_setup.h"

#define MAX_WORKERS 128

/* Each worker writes only its own slot, on a cache line of its own. */
struct worker_count {
    _Alignas(64) unsigned long frames;
    unsigned long bytes;
};
static struct worker_count counts[MAX_WORKERS];
static int nworkers;
static FILE *report;

/* On worker thread_num, once per frame. The record is valid only now. */
static int on_packet(const raw_pkt_t *pkt, unsigned char dir, int thread_num)
{
    (void)dir;
    counts[thread_num].frames++;
    counts[thread_num].bytes += (unsigned long)pkt->raw_pkt_len;
    return 0; /* nothing to forward: this is a parallel topology */
}

/* On the capture thread, after every worker has delivered its last frame and
 * stopped: the place to report and end the process, as dl_io_run() never
 * returns. */
static void on_replay_end(void)
{
    unsigned long frames = 0, bytes = 0;
    for (int i = 0; i < nworkers; i++) {
        fprintf(report, "worker %d: %lu frames, %lu bytes\n", i, counts[i].frames, counts[i].bytes);
        frames += counts[i].frames;
        bytes += counts[i].bytes;
    }
    fprintf(report, "total: %lu frames, %lu bytes\n", frames, bytes);
    exit(0); /* flushes the report */
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: count_replay CAPTURE [WORKERS]\n");
        return 2;
    }
    nworkers = argc > 2 ? atoi(argv[2]) : 2;
    /* Settings first: they are refused once dl_io_init has succeeded. */
    if (dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE) != 0 || dl_io_set_work_thread_num(nworkers) != 0) {
        fprintf(stderr, "count_replay: workers must be 1 to %d\n", MAX_WORKERS);
        return 2;
    }
    dl_io_register_cb(on_packet);
    dl_io_register_exit_cb(on_replay_end);
    if ((report = keep_stdout()) == NULL || replay_dir_enter(argv[1]) != 0)
        return 1;
    /* Opens ./dumpfile and starts the workers; says why if not. */
    if (dl_io_init(0, NULL) != 0) {
        fprintf(stderr, "count_replay: the back end did not start\n");
        return 1;
    }
    dl_io_run(); /* never returns: on_replay_end ends the process */
    return 1;
}
