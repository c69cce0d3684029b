/* SPDX-License-Identifier: BSD-3-Clause */
/* count_replay_dlopen: count_replay.c with the back end loaded at run time,
 * as a host does that chooses its back end by name.
 *
 * The back end takes the host services from the program, so the program must
 * carry all of them (the whole services archive, although nothing in the
 * program calls them) and export them (-rdynamic); the pkg-config variable
 * dlopen_libs of kova_host says exactly that:
 *     cc count_replay_dlopen.c $(pkg-config --cflags kova_host) \
 *        $(pkg-config --variable=dlopen_libs kova_host) -o count_replay_dlopen
 * Run it as count_replay, optionally with the library's path:
 *     sudo ./count_replay_dlopen /path/to/capture.pcap 4 /usr/lib/libpacket_io_pcap.so
 */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "packet_io.h"
#include "replay_setup.h"

#define MAX_WORKERS 128

static struct worker_count {
    _Alignas(64) unsigned long frames;
    unsigned long bytes;
} counts[MAX_WORKERS];
static int nworkers;
static FILE *report;

/* The back end's functions, looked up by their exported names. */
static int (*set_cap_mode)(int);
static int (*set_work_thread_num)(int);
static int (*register_cb)(PACKET_IO_CB_T);
static int (*register_exit_cb)(PACKET_IO_EXIT_CB_T);
static int (*init)(int, char **);
static void (*run)(void);

static int on_packet(const raw_pkt_t *pkt, unsigned char dir, int thread_num)
{
    (void)dir;
    counts[thread_num].frames++;
    counts[thread_num].bytes += (unsigned long)pkt->raw_pkt_len;
    return 0;
}

static void on_replay_end(void)
{
    unsigned long frames = 0, bytes = 0;
    for (int i = 0; i < nworkers; i++) {
        fprintf(report, "worker %d: %lu frames, %lu bytes\n", i, counts[i].frames, counts[i].bytes);
        frames += counts[i].frames;
        bytes += counts[i].bytes;
    }
    fprintf(report, "total: %lu frames, %lu bytes\n", frames, bytes);
    exit(0);
}

/* POSIX's way to turn dlsym's object pointer into a function pointer. */
static int resolve(void *dl, const char *name, void *fn_slot)
{
    void *sym = dlsym(dl, name);
    if (sym == NULL) {
        fprintf(stderr, "count_replay_dlopen: %s\n", dlerror());
        return -1;
    }
    *(void **)fn_slot = sym;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: count_replay_dlopen CAPTURE [WORKERS [LIBRARY]]\n");
        return 2;
    }
    nworkers = argc > 2 ? atoi(argv[2]) : 2;
    const char *path = argc > 3 ? argv[3] : "libpacket_io_pcap.so";
    /* RTLD_NOW: a host service the program does not export fails here, with
     * its name, rather than at the first frame. */
    void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (dl == NULL) {
        fprintf(stderr, "count_replay_dlopen: %s\n", dlerror());
        return 1;
    }
    if (resolve(dl, "dl_io_set_cap_mode", &set_cap_mode) || resolve(dl, "dl_io_set_work_thread_num", &set_work_thread_num) ||
        resolve(dl, "dl_io_register_cb", &register_cb) || resolve(dl, "dl_io_register_exit_cb", &register_exit_cb) ||
        resolve(dl, "dl_io_init", &init) || resolve(dl, "dl_io_run", &run))
        return 1;

    if (set_cap_mode(CAP_MODEL_PCAP_DUMPFILE) != 0 || set_work_thread_num(nworkers) != 0) {
        fprintf(stderr, "count_replay_dlopen: workers must be 1 to %d\n", MAX_WORKERS);
        return 2;
    }
    register_cb(on_packet);
    register_exit_cb(on_replay_end);
    if ((report = keep_stdout()) == NULL || replay_dir_enter(argv[1]) != 0)
        return 1;
    if (init(0, NULL) != 0) {
        fprintf(stderr, "count_replay_dlopen: the back end did not start\n");
        return 1;
    }
    run(); /* never returns: on_replay_end ends the process */
    return 1;
}
