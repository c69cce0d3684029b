// SPDX-License-Identifier: BSD-3-Clause
// -w and --split: what the workers received, with the link type of the
// input (file or device), for replay, capture and bridge:
//   -w NAME      one file with every worker's frames, whatever the name (as
//                tcpdump writes it);
//   -w -         the same on standard output (the report then goes to
//                standard error);
//   --split DIR  one file per worker, DIR/worker-N.pcap.
// A NAME.pcapng is refused: libpcap writes pcap only.
//
// A replay of a file (not a stream) writes the one file in the file's
// order, whatever the number of workers: the file tcpdump -r FILE -w NAME
// EXPRESSION writes, byte for byte (headers with the wire length as read),
// less the frames of 14 bytes or less, which the back end skips. pktio reads
// the input again beside the replay and writes each of its records once the
// worker it went to has called it back; a frame called back before an
// earlier one is held until then (the bytes held are bounded: a worker that
// runs ahead waits). Otherwise (a live run, a stream) one file holds the
// frames in the order they reached the callback: each worker's in the order
// the back end read or captured them (one conversation stays in order),
// those of different workers as the workers took turns at the file's lock.
// The capture time stamps are kept: a sort by time (reordercap) gives the
// order of capture.
//
// The files may lie in a directory that others can write: every file is
// created new (O_CREAT|O_EXCL|O_NOFOLLOW), never through a link. A -w file
// already there is replaced (as tcpdump -w does), worker files already in
// DIR only with --force; never the input. Every write and the close are checked: a short
// write or a full disk marks that file incomplete.
#ifndef PKTIO_WORKER_FILES_H
#define PKTIO_WORKER_FILES_H

#include <pcap/pcap.h>
#include <stdint.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pio_limits.h"
#include "stream_internal.h"

struct worker_file {
    std::string path;                // "standard output" for -
    int fd = -1;                     // checked at the close
    pcap_dumper_t *dumper = nullptr; // writes through a duplicate of fd
    uint64_t frames = 0;             // frames written whole
    int error = 0;                   // errno of the first failure; 0: complete so far
};

// A frame called back before its turn in the one file (worker_files_keep_input_order).
struct held_frame {
    struct timeval ts;
    std::string bytes;
};

// The one file in the order of a capture file: that file read again, its
// next deliverable record, and what each worker called back ahead of it.
struct input_order {
    pcap_t *ref = nullptr;
    bpf_program prog{};
    bool filtered = false;
    bool have_next = false; // next/next_data: the record the file waits for
    pcap_pkthdr *next = nullptr;
    const u_char *next_data = nullptr;
    std::vector<std::deque<held_frame>> ahead; // per worker, in its order
    size_t held_bytes = 0;
    std::condition_variable room;
    uint64_t ahead_waits = 0; // times a worker waited for room
};

struct worker_files {
    std::string dir;  // DIR, or empty
    std::string file; // NAME.pcap or "-", or empty
    // DIR: one per worker, written only by that worker; one file: files[0],
    // written under one_lock.
    std::vector<worker_file> files;
    int snaplen = 0; // bytes of a frame written at most; 0: all
    std::mutex one_lock;
    // One file in the order of a capture file (under one_lock), or null.
    input_order *order = nullptr;
};

// The lines of -w and --split in --help.
constexpr const char WORKER_FILES_HELP[] =
    "write the frames to one pcap file NAME (every worker's frames), or to - (standard output; the report goes "
    "to standard error)";
constexpr const char WORKER_FILES_SPLIT_HELP[] = "write each worker's frames to DIR/worker-N.pcap (DIR is created)";

// What -w and --split asked for (at most one of them).
struct output_request {
    std::string write; // -w NAME
    std::string split; // --split DIR
    int snaplen = -1;  // -s N: frames cut to N bytes in the files (0: 262144); -1: whole
    bool any() const { return !write.empty() || !split.empty(); }
    bool per_worker() const { return !split.empty(); }
    const std::string &name() const { return per_worker() ? split : write; }
};

// The snapshot length that the files of a live run declare: libpcap's
// largest, as tcpdump -s 0 writes. How much of a frame the back end's
// handles take is theirs to choose (packet_io.h: it differs by topology and
// device); never more than this, so every frame the callback gets fits.
constexpr int WORKER_FILES_LIVE_SNAPLEN = PIO_INLINE_SNAPLEN;

// What the files must not overwrite: the input, when it is a file.
struct output_guard {
    bool has_input = false;
    struct stat input {};
};

// The usage errors of -w and --split, before anything is opened: both
// given, a pcapng name, a -w name that can only be a directory, - with
// --json (standard output holds the capture) or on a terminal. False with
// a one-line reason in err.
bool worker_files_check(const output_request &r, bool json, std::string &err);

// Opens what r asks for (see above), the files declaring snaplen (or -s): creates DIR when missing and opens
// DIR/worker-0.pcap .. worker-(n-1).pcap, or creates the one file, or takes
// standard output. False with a one-line reason in err; nothing is written
// then.
bool worker_files_open(worker_files &wf, const output_request &r, int nworkers, int linktype, int snaplen,
                       bool force, const output_guard &guard, std::string &err);

// The descriptor of the capture on standard output (-w -), or -1.
int worker_files_stdout_fd(const worker_files &wf);

// The one file in the order of the capture file reference (what the back
// end reads, filter being the replay's), whichever worker calls a frame
// back first (see above). Called after worker_files_open, before the
// replay starts. False with a reason in err when reference cannot be read.
bool worker_files_keep_input_order(worker_files &wf, const std::string &reference, const std::string &filter,
                                   std::string &err);

// Writes one frame to worker t's file (called on worker t).
void worker_files_write(worker_files &wf, int t, const raw_pkt_t *pkt);

// Flushes and closes every file. Returns "PATH: incomplete after N frames:
// REASON" for each file that is not complete.
std::vector<std::string> worker_files_close(worker_files &wf);

// -w -: the reader of standard output went away (a write met EPIPE). The
// run then ends as any writer into a closed pipe does: status 141, no
// report, whether the reader left before the end of the run or after it.
bool worker_files_reader_gone(const worker_files &wf);

// The summary's "split" entry: the directory or the one file, and each file
// with its frames and whether it is complete (worker null: every worker's).
nlohmann::ordered_json worker_files_json(const worker_files &wf);

#endif
