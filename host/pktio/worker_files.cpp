// SPDX-License-Identifier: BSD-3-Clause
#include "worker_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

namespace {

// Writes captured frames to pcap files, either one shared file or one per worker, and keeps
// account of which files are complete. Opening picks the form from the name, refuses or removes
// what is already there, and gives each entry a descriptor and a dumper on a duplicate of it.
// Writing then goes straight to the worker's own entry, or through a lock to the shared one. An
// entry keeps its first error, which stops further writes to it and later appears in the close
// messages and the JSON. Closing comes after the last write, since it also records errors that
// only the final flush or close reveals.
bool is_worker_file_name(const char *name)
{
    static const std::regex pattern("worker-[0-9]+\\.pcap");
    return std::regex_match(name, pattern);
}

// The worker files that dir already holds, in name order.
std::vector<std::string> existing_worker_files(int dirfd)
{
    std::vector<std::string> names;
    // closedir also closes the descriptor that fdopendir took, so it gets a duplicate and the
    // caller's dirfd stays usable for the removals and creations that follow.
    int fd = dup(dirfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (dirent *e = readdir(d))
        if (is_worker_file_name(e->d_name))
            names.emplace_back(e->d_name);
    closedir(d);
    // The order is that of text, not of numbers: worker-10.pcap comes before worker-2.pcap.
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// Clean-up after a failed open, when some entries may be complete, half made or untouched. The
// null and -1 tests cover all three, and resetting both fields keeps a later worker_files_close
// from closing them twice.
void close_all(worker_files &wf)
{
    for (auto &f : wf.files) {
        if (f.dumper != nullptr)
            pcap_dump_close(f.dumper);
        if (f.fd >= 0)
            close(f.fd);
        f.dumper = nullptr;
        f.fd = -1;
    }
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    // The size test comes first because s.size() - n would wrap around for a name shorter than the
    // tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Makes f's dumper, which writes through a duplicate of f.fd.
bool open_dumper(worker_file &f, pcap_t *dead, std::string &err)
{
    // The 3 is the lowest number allowed, so the duplicate cannot land on standard input, output
    // or error even if one of them is closed. Closing the dumper closes just this duplicate; f.fd
    // stays open so that its own close can be checked.
    int dupfd = fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
    FILE *fp = dupfd >= 0 ? fdopen(dupfd, "w") : nullptr;
    if (fp == nullptr) {
        err = f.path + ": " + strerror(errno);
        if (dupfd >= 0)
            close(dupfd);
        return false;
    }
    f.dumper = pcap_dump_fopen(dead, fp);
    if (f.dumper == nullptr) {
        err = f.path + ": " + pcap_geterr(dead);
        fclose(fp);
        return false;
    }
    return true;
}

// -w NAME or -w -: every worker's frames in one file.
bool open_one_file(worker_files &wf, const std::string &name, pcap_t *dead, const output_guard &guard,
                   std::string &err)
{
    wf.files.resize(1);
    worker_file &f = wf.files[0];
    if (name == "-") {
        f.path = "standard output";
        f.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (f.fd < 0) {
            err = "- (standard output): " + std::string(strerror(errno));
            return false;
        }
        return open_dumper(f, dead, err);
    }
    f.path = name;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = name + " is a directory: -w writes one file (for one file per worker in it: --split " + name + ")";
            return false;
        }
        // The input is never an output, with --force or without.
        if (guard.has_input && st.st_dev == guard.input.st_dev && st.st_ino == guard.input.st_ino) {
            err = name + " is the input file: write the capture to another file";
            return false;
        }
        // Replaced, as tcpdump -w replaces a file; never through a link:
        // a planted one goes, its target stays.
        if (unlink(name.c_str()) != 0 && errno != ENOENT) {
            err = name + ": cannot remove it: " + strerror(errno);
            return false;
        }
    }
    f.fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        err = name + ": " + strerror(errno) + (errno == EEXIST ? " (something else created it meanwhile)" : "");
        return false;
    }
    return open_dumper(f, dead, err);
}

bool open_worker_files(worker_files &wf, const std::string &dir, int nworkers, pcap_t *dead, bool force,
                       const output_guard &guard, std::string &err)
{
    // EEXIST also comes back for a plain file of that name; the open with O_DIRECTORY then rejects
    // it.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        err = dir + ": " + strerror(errno);
        return false;
    }
    // The listing, the checks, the removals and the creations all go through dirfd, so they act on
    // the same directory even if its name is changed meanwhile.
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        err = dir + ": " + strerror(errno);
        return false;
    }
    const std::vector<std::string> old = existing_worker_files(dirfd);
    // The input is never an output, with --force or without: checked before
    // anything is opened for writing or removed.
    for (const auto &name : old) {
        struct stat st;
        if (guard.has_input && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == guard.input.st_dev && st.st_ino == guard.input.st_ino) {
            err = dir + "/" + name + " is the input file: write the worker files to another directory";
            close(dirfd);
            return false;
        }
    }
    // Every worker file counts here, not just those this run would replace. With worker-0 to
    // worker-7 present and nworkers 4, --force removes all eight, so that no leftovers of a longer
    // run mix with the new files.
    if (!old.empty() && !force) {
        err = dir + " already holds " + join(old) + " (--force replaces them)";
        close(dirfd);
        return false;
    }
    // Removing a name never follows a link: a planted one goes, its target stays.
    for (const auto &name : old)
        if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            err = dir + "/" + name + ": cannot remove it: " + strerror(errno);
            close(dirfd);
            return false;
        }

    // All entries exist before the first file is opened. If worker 2 of 4 fails, entries 2 and 3
    // still have no dumper, and close_all can walk the whole vector.
    wf.files.resize((size_t)nworkers);
    bool ok = true;
    for (int t = 0; t < nworkers && ok; t++) {
        worker_file &f = wf.files[(size_t)t];
        const std::string name = "worker-" + std::to_string(t) + ".pcap";
        f.path = dir + "/" + name;
        f.fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f.fd < 0) {
            err = f.path + ": " + strerror(errno) + (errno == EEXIST ? " (something else created it meanwhile)" : "");
            ok = false;
            break;
        }
        ok = open_dumper(f, dead, err);
    }
    close(dirfd);
    return ok;
}

void write_frame(worker_file &f, const raw_pkt_t *pkt, bool flush, int snaplen)
{
    if (f.dumper == nullptr || f.error != 0)
        return;
    pcap_pkthdr h{};
    h.ts = pkt->raw_pkt_ts;
    h.caplen = h.len = (bpf_u_int32)pkt->raw_pkt_len;
    if (snaplen > 0 && h.caplen > (bpf_u_int32)snaplen)
        h.caplen = (bpf_u_int32)snaplen; // as tcpdump -s: the frame's own length stays in len
    FILE *fp = pcap_dump_file(f.dumper);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char *>(f.dumper), &h, static_cast<const u_char *>(pkt->raw_pkt_data));
    // pcap_dump says nothing of a failed write: the stream's error flag does.
    // The frames counted are those handed over before the first failure.
    if (!ferror(fp) && flush)
        fflush(fp);
    if (ferror(fp))
        f.error = errno != 0 ? errno : EIO;
    else
        f.frames++;
}

// The whole frames that a file whose write failed holds: stdio had taken
// frames that never reached the file (its buffer, written at a flush that
// failed), so the count of frames handed over says more than it holds. -1
// when it cannot be read back (not a regular file: a pipe, /dev/full).
long long whole_frames_in(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    char errbuf[PCAP_ERRBUF_SIZE];
    // A descriptor of its own, to read: the file's is for writing.
    const std::string again = "/proc/self/fd/" + std::to_string(fd);
    pcap_t *p = pcap_open_offline(again.c_str(), errbuf);
    if (p == nullptr)
        return st.st_size < 24 ? 0 : -1; // not even the file header
    long long n = 0;
    pcap_pkthdr *h;
    const u_char *d;
    while (pcap_next_ex(p, &h, &d) == 1)
        n++;
    pcap_close(p);
    return n;
}

} // namespace

bool worker_files_check(const output_request &r, bool json, std::string &err)
{
    if (!r.write.empty() && !r.split.empty()) {
        err = "-w and --split: choose one (-w NAME writes one file, --split DIR one file per worker)";
        return false;
    }
    const std::string &name = r.name();
    if (!r.per_worker() && ends_with(name, ".pcapng")) {
        err = "-w " + name + ": pktio writes pcap, not pcapng (name the file .pcap)";
        return false;
    }
    if (!r.per_worker() && name != "-" && name.back() == '/') {
        err = "-w " + name + " names a directory: -w writes one file (for one file per worker: --split " + name + ")";
        return false;
    }
    if (r.per_worker() && name == "-") {
        err = "--split -: worker files need a directory (for one stream on standard output: -w -)";
        return false;
    }
    if (name == "-" && json) {
        err = "-w - puts the capture on standard output, which leaves no room for --json (write it to a file)";
        return false;
    }
    if (name == "-" && isatty(STDOUT_FILENO)) {
        err = "-w -: standard output is a terminal (pipe it into a program, or write to a file)";
        return false;
    }
    return true;
}

bool worker_files_open(worker_files &wf, const output_request &r, int nworkers, int linktype, int snaplen,
                       bool force, const output_guard &guard, std::string &err)
{
    wf.dir.clear();
    wf.file.clear();
    wf.files.clear();
    const std::string &name = r.name();
    wf.snaplen = r.snaplen < 0 ? 0 : r.snaplen == 0 ? WORKER_FILES_LIVE_SNAPLEN : r.snaplen;
    pcap_t *dead = pcap_open_dead(linktype, wf.snaplen > 0 ? wf.snaplen : snaplen);
    if (dead == nullptr) {
        err = name + ": cannot write link type " + std::to_string(linktype);
        return false;
    }
    bool ok;
    if (!r.per_worker()) {
        wf.file = name;
        ok = open_one_file(wf, name, dead, guard, err);
    } else {
        std::string dir = name;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        wf.dir = dir;
        ok = open_worker_files(wf, dir, nworkers, dead, force, guard, err);
    }
    pcap_close(dead);
    if (!ok)
        close_all(wf);
    return ok;
}

int worker_files_stdout_fd(const worker_files &wf)
{
    // The descriptor still belongs to wf: the caller must not close it, and after
    // worker_files_close the answer is -1.
    return wf.file == "-" && !wf.files.empty() ? wf.files[0].fd : -1;
}

namespace {

// What a worker that runs ahead of the file may leave held, in all; past it
// that worker waits for the frame the file needs (a frame the replay's
// other workers still have to call back), at most ORDER_WAIT_MAX at a time
// so that a record the back end never delivers cannot stop the replay.
constexpr size_t ORDER_HELD_MAX = 64u << 20;
constexpr auto ORDER_WAIT_MAX = std::chrono::seconds(1);

// The reference's next record that the back end delivers: past the filter,
// and longer than an Ethernet header (the back end skips those).
bool next_record(input_order &o)
{
    while (!o.have_next) {
        if (o.ref == nullptr || pcap_next_ex(o.ref, &o.next, &o.next_data) != 1)
            return false;
        if (o.filtered && pcap_offline_filter(&o.prog, o.next, o.next_data) == 0)
            continue;
        o.have_next = o.next->caplen > (bpf_u_int32)PIO_ETH_HDR_LEN;
    }
    return true;
}

bool is_next(const input_order &o, const struct timeval &ts, const void *data, size_t len)
{
    return o.next->ts.tv_sec == ts.tv_sec && o.next->ts.tv_usec == ts.tv_usec && o.next->caplen == len &&
           memcmp(o.next_data, data, len) == 0;
}

// The reference's record as it is in the input (time, captured and wire
// length, bytes), as tcpdump -w copies it.
void write_next(worker_files &wf)
{
    input_order &o = *wf.order;
    worker_file &f = wf.files[0];
    o.have_next = false;
    if (f.dumper == nullptr || f.error != 0)
        return;
    pcap_pkthdr h = *o.next;
    if (wf.snaplen > 0 && h.caplen > (bpf_u_int32)wf.snaplen)
        h.caplen = (bpf_u_int32)wf.snaplen;
    FILE *fp = pcap_dump_file(f.dumper);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char *>(f.dumper), &h, o.next_data);
    if (ferror(fp))
        f.error = errno != 0 ? errno : EIO;
    else
        f.frames++;
}

// Writes the records whose frames some worker has called back, in the
// reference's order, until one that no worker has yet. The frame it waits
// for is at the head of its worker's list, as each worker calls back in
// the order of the file.
void write_ready(worker_files &wf)
{
    input_order &o = *wf.order;
    bool freed = false;
    while (o.held_bytes > 0 && next_record(o)) {
        std::deque<held_frame> *from = nullptr;
        for (auto &q : o.ahead)
            if (!q.empty() && is_next(o, q.front().ts, q.front().bytes.data(), q.front().bytes.size())) {
                from = &q;
                break;
            }
        if (from == nullptr)
            break;
        write_next(wf);
        o.held_bytes -= from->front().bytes.size();
        from->pop_front();
        freed = true;
    }
    if (freed)
        o.room.notify_all();
}

void write_in_order(worker_files &wf, int t, const raw_pkt_t *pkt, std::unique_lock<std::mutex> &lock)
{
    input_order &o = *wf.order;
    std::deque<held_frame> &mine = o.ahead[(size_t)t];
    const size_t len = (size_t)pkt->raw_pkt_len;
    // The usual case: the frame is the one the file waits for.
    if (mine.empty() && next_record(o) && is_next(o, pkt->raw_pkt_ts, pkt->raw_pkt_data, len)) {
        write_next(wf);
        write_ready(wf);
        return;
    }
    mine.push_back({pkt->raw_pkt_ts, std::string(static_cast<const char *>(pkt->raw_pkt_data), len)});
    o.held_bytes += len;
    write_ready(wf);
    // The worker that holds the frame the file waits for has nothing held
    // (what it called back before it is written), so it never waits here.
    if (o.held_bytes > ORDER_HELD_MAX && !mine.empty()) {
        o.ahead_waits++;
        o.room.wait_for(lock, ORDER_WAIT_MAX, [&] { return mine.empty() || o.held_bytes <= ORDER_HELD_MAX; });
    }
}

// At the close (no worker runs): the held frames in the reference's order,
// passing over the records of a run stopped part-way that were never
// called back; any left (none, when the reference is what the back end
// read) follow in the order they came, worker by worker.
void write_held_at_close(worker_files &wf)
{
    input_order &o = *wf.order;
    while (o.held_bytes > 0 && next_record(o)) {
        const size_t before = o.held_bytes;
        write_ready(wf);
        if (o.held_bytes == before)
            o.have_next = false; // never called back
    }
    for (auto &q : o.ahead)
        for (const held_frame &h : q) {
            raw_pkt_t pkt{};
            pkt.raw_pkt_ts = h.ts;
            pkt.raw_pkt_len = (int)h.bytes.size();
            pkt.raw_pkt_data = h.bytes.data();
            write_frame(wf.files[0], &pkt, false, wf.snaplen);
        }
    o.ahead.clear();
    o.held_bytes = 0;
    if (o.filtered)
        pcap_freecode(&o.prog);
    if (o.ref != nullptr)
        pcap_close(o.ref);
    o.ref = nullptr;
}

} // namespace

bool worker_files_keep_input_order(worker_files &wf, const std::string &reference, const std::string &filter,
                                   std::string &err)
{
    if (wf.file.empty() || wf.file == "-" || wf.order != nullptr)
        return true; // per-worker files are in that order already; a reader of - gets frames as they come
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    auto *o = new input_order;
    o->ref = pcap_open_offline(reference.c_str(), errbuf);
    if (o->ref == nullptr) {
        err = reference + ": " + errbuf;
        delete o;
        return false;
    }
    if (!filter.empty()) {
        if (pcap_compile(o->ref, &o->prog, filter.c_str(), 1, 0) < 0) {
            err = "filter: " + std::string(pcap_geterr(o->ref));
            pcap_close(o->ref);
            delete o;
            return false;
        }
        o->filtered = true;
    }
    o->ahead.resize(wf.files.empty() ? 0 : PIO_MAX_WORKERS);
    wf.order = o;
    return true;
}

void worker_files_write(worker_files &wf, int t, const raw_pkt_t *pkt)
{
    if (wf.file.empty()) {
        write_frame(wf.files[(size_t)t], pkt, false, wf.snaplen);
        return;
    }
    std::unique_lock<std::mutex> lock(wf.one_lock);
    if (wf.order != nullptr) {
        write_in_order(wf, t, pkt, lock);
        return;
    }
    // A reader at the other end of standard output gets each frame as it
    // comes, as from tcpdump -U.
    write_frame(wf.files[0], pkt, wf.file == "-", wf.snaplen);
}

std::vector<std::string> worker_files_close(worker_files &wf)
{
    std::vector<std::string> bad;
    if (wf.order != nullptr && !wf.files.empty()) {
        std::lock_guard<std::mutex> lock(wf.one_lock);
        write_held_at_close(wf);
    }
    for (auto &f : wf.files) {
        if (f.dumper != nullptr) {
            errno = 0;
            if (f.error == 0 && (pcap_dump_flush(f.dumper) != 0 || ferror(pcap_dump_file(f.dumper))))
                f.error = errno != 0 ? errno : EIO;
            pcap_dump_close(f.dumper);
            f.dumper = nullptr;
        }
        long long holds = -1;
        if (f.fd >= 0) {
            if (f.error != 0)
                holds = whole_frames_in(f.fd);
            if (close(f.fd) != 0 && f.error == 0)
                f.error = errno;
            f.fd = -1;
        }
        if (f.error == 0)
            continue;
        // Say what the file holds where it can be read back; otherwise what
        // was handed to it before the failure.
        if (holds >= 0) {
            f.frames = (uint64_t)holds;
            bad.push_back(f.path + ": incomplete (the write failed; it holds " + std::to_string(holds) +
                          " whole frames): " + strerror(f.error));
        } else {
            bad.push_back(f.path + ": incomplete (the write failed after " + std::to_string(f.frames) +
                          " frames were handed to it): " + strerror(f.error));
        }
    }
    return bad;
}

bool worker_files_reader_gone(const worker_files &wf)
{
    return wf.file == "-" && !wf.files.empty() && wf.files[0].error == EPIPE;
}

// Meant for after worker_files_close: before it, a file whose last bytes are still buffered would
// be listed as complete. The dir and file keys are both present in either form, with null for the
// one that does not apply.
nlohmann::ordered_json worker_files_json(const worker_files &wf)
{
    auto files = nlohmann::ordered_json::array();
    auto incomplete = nlohmann::ordered_json::array();
    const bool one = !wf.file.empty();
    for (size_t t = 0; t < wf.files.size(); t++) {
        const worker_file &f = wf.files[t];
        files.push_back({{"worker", one ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t)},
                         {"path", f.path},
                         {"frames", f.frames},
                         {"complete", f.error == 0}});
        if (f.error != 0)
            incomplete.push_back(f.path);
    }
    return {{"dir", one ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(wf.dir)},
            {"file", one ? nlohmann::ordered_json(wf.file) : nlohmann::ordered_json(nullptr)},
            {"files", files},
            {"incomplete", incomplete}};
}
