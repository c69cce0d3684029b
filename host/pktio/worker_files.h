// SPDX-License-Identifier: BSD-3-Clause
// -w/--split DIR: what each worker received, written to DIR/worker-N.pcap
// with the link type of the input (file or device), for replay, capture
// and bridge.
//
// DIR may lie in a directory that others can write: every file is created
// new (O_CREAT|O_EXCL|O_NOFOLLOW), never through a link. A DIR that already
// holds worker files is refused unless --force, and never when one of them
// is the input. Every write and the close are checked: a short write or a
// full disk marks that file incomplete.
#ifndef PKTIO_WORKER_FILES_H
#define PKTIO_WORKER_FILES_H

#include <pcap/pcap.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream_internal.h"

struct worker_file {
    std::string path;
    int fd = -1;                     // checked at the close
    pcap_dumper_t *dumper = nullptr; // writes through a duplicate of fd
    uint64_t frames = 0;             // frames written whole
    int error = 0;                   // errno of the first failure; 0: complete so far
};

struct worker_files {
    std::string dir;
    std::vector<worker_file> files; // one per worker, written only by that worker
};

// What the files must not overwrite: the input, when it is a file.
struct output_guard {
    bool has_input = false;
    struct stat input {};
};

// Creates dir when missing and opens DIR/worker-0.pcap .. worker-(n-1).pcap.
// False with a one-line reason in err; nothing is written then.
bool worker_files_open(worker_files &wf, const std::string &dir, int nworkers, int linktype, int snaplen,
                       bool force, const output_guard &guard, std::string &err);

// Writes one frame to worker t's file (called on worker t).
void worker_files_write(worker_files &wf, int t, const raw_pkt_t *pkt);

// Flushes and closes every file. Returns "PATH: incomplete after N frames:
// REASON" for each file that is not complete.
std::vector<std::string> worker_files_close(worker_files &wf);

// The summary's "split" entry: the directory and each file with its frames
// and whether it is complete.
nlohmann::ordered_json worker_files_json(const worker_files &wf);

#endif
