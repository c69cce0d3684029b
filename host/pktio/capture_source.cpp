// SPDX-License-Identifier: BSD-3-Clause
#include "capture_source.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host_util.h"

namespace {

// How much of a stream is read ahead at most to find its header: a pcap
// header is 24 bytes, a pcapng one a section block and an interface block.
constexpr size_t HEAD_MAX = 1 << 20;

// Tries to read a capture-file header from the bytes read so far.
bool probe_head(capture_source &src, std::string &why)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    FILE *m = fmemopen(src.head.data(), src.head.size(), "r");
    if (m == nullptr) {
        why = strerror(errno);
        return false;
    }
    pcap_t *p = pcap_fopen_offline(m, errbuf); // owns m from here on
    if (p == nullptr) {
        why = errbuf;
        return false;
    }
    src.linktype = pcap_datalink(p);
    src.snaplen = pcap_snapshot(p);
    pcap_close(p);
    return true;
}

bool open_stream(capture_source &src, std::string &err)
{
    std::string why;
    char buf[65536];
    while (!probe_head(src, why)) {
        if (src.head.size() >= HEAD_MAX) {
            err = capture_open_error(src.path, why);
            return false;
        }
        ssize_t n = read(src.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = capture_open_error(src.path, strerror(errno));
            return false;
        }
        if (n == 0) {
            err = capture_open_error(src.path, src.head.empty() ? "empty stream, no capture-file header" : why);
            return false;
        }
        src.head.append(buf, (size_t)n);
    }
    return true;
}

// The relay's own copy of what it needs: it may still run while the
// process ends and destroys the source.
struct relay_job {
    int fd; // the stream
    std::string head;
    std::string fifo;
    int tee;  // the tee pipe's writing end, non-blocking; -1 once its reader went away
    int stop; // readable once the relay is to stop
    // A descriptor held for the FIFO's writing end (/dev/null until then):
    // the back end's open of the FIFO waits for a writer, and without a
    // descriptor left for it (ulimit -n) it would wait for ever.
    int spare;
};

constexpr int FIFO_OPEN_RETRY_MS = 10; // how often the FIFO is tried until the back end opens it

// Waits until fd is ready for events, or the stop comes (false).
bool wait_for(int fd, short events, int stop)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[1].revents != 0)
            return false;
        if (p[0].revents != 0)
            return true;
    }
}

// Writes all of p to the non-blocking fd; false at the stop or when the
// reader went away (EPIPE: SIGPIPE is blocked on this thread).
bool write_all(int fd, const char *p, size_t n, int stop)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLOUT, stop))
                return false;
            continue;
        }
        if (w <= 0)
            return false;
        p += w, n -= (size_t)w;
    }
    return true;
}

// Into the tee first: pktio's count has seen every byte that the back end
// can have read.
void tee(relay_job &job, const char *p, size_t n)
{
    if (job.tee >= 0 && !write_all(job.tee, p, n, job.stop)) {
        close(job.tee);
        job.tee = -1;
    }
}

bool stopped(int stop)
{
    pollfd p = {stop, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Opens the FIFO once the back end has opened its end; -1 at the stop.
int open_fifo(relay_job &job)
{
    for (;;) {
        int out = open(job.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (out < 0 && (errno == EMFILE || errno == ENFILE) && job.spare >= 0) {
            close(job.spare); // the one held for this
            job.spare = -1;
            out = open(job.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (out >= 0 || errno != ENXIO)
            return out;
        pollfd p = {job.stop, POLLIN, 0};
        if (poll(&p, 1, FIFO_OPEN_RETRY_MS) == 1)
            return -1;
    }
}

void *relay(void *arg)
{
    auto *job = static_cast<relay_job *>(arg);
    // A reader that goes away makes the write fail with EPIPE rather than
    // end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    tee(*job, job->head.data(), job->head.size());
    const int out = stopped(job->stop) ? -1 : open_fifo(*job);
    bool whole = false; // the stream's end reached and handed on
    if (out >= 0 && write_all(out, job->head.data(), job->head.size(), job->stop)) {
        char buf[65536];
        for (;;) {
            if (!wait_for(job->fd, POLLIN, job->stop))
                break;
            const ssize_t n = read(job->fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                whole = true;
                break;
            }
            tee(*job, buf, (size_t)n);
            if (!write_all(out, buf, (size_t)n, job->stop))
                break;
        }
    }
    if (job->spare >= 0)
        close(job->spare);
    if (job->tee >= 0)
        close(job->tee); // the count reads the end of what it was given
    // The back end reads the end of the file, but only the real one: a
    // stream cut at the stop stays open, as the back end is not to read on.
    if (out >= 0 && (whole || !stopped(job->stop)))
        close(out);
    close(job->fd);
    delete job; // job->stop stays open: the source's, written by the stopper
    return nullptr;
}

} // namespace

bool capture_source_open(capture_source &src, const std::string &name, std::string &err)
{
    src = capture_source{};
    src.name = name;
    if (name == "-") {
        src.stream = true;
        src.path = "standard input";
        if (isatty(STDIN_FILENO)) {
            err = "standard input is a terminal: pipe a capture file into pktio replay -";
            return false;
        }
        src.fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (src.fd < 0) {
            err = "standard input: " + std::string(strerror(errno));
            return false;
        }
        return open_stream(src, err);
    }
    if (stat(name.c_str(), &src.st) != 0) {
        err = capture_open_error(name, strerror(errno));
        return false;
    }
    if (!S_ISREG(src.st.st_mode)) {
        if (S_ISDIR(src.st.st_mode)) {
            err = capture_open_error(name, "is a directory, not a capture file");
            return false;
        }
        // A FIFO or a device: open it once (a FIFO waits here for its writer).
        src.stream = true;
        src.path = name;
        src.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (src.fd < 0) {
            err = capture_open_error(name, strerror(errno));
            return false;
        }
        return open_stream(src, err);
    }
    char real[PATH_MAX];
    if (realpath(name.c_str(), real) == nullptr) {
        err = capture_open_error(name, strerror(errno));
        return false;
    }
    src.path = real;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_open_offline(src.path.c_str(), errbuf);
    if (p == nullptr) {
        err = capture_open_error(name, errbuf);
        return false;
    }
    src.linktype = pcap_datalink(p);
    src.snaplen = pcap_snapshot(p);
    pcap_close(p);
    return true;
}

bool capture_source_start_relay(capture_source &src, const std::string &fifo_path, int &tee_fd, std::string &err)
{
    if (mkfifo(fifo_path.c_str(), 0600) != 0) {
        err = fifo_path + ": " + strerror(errno);
        return false;
    }
    int t[2];
    if (pipe2(t, O_CLOEXEC) != 0) {
        err = std::string("cannot make a pipe to count the frames of ") + src.path + ": " + strerror(errno);
        return false;
    }
    fcntl(t[1], F_SETFL, O_NONBLOCK);
    src.relay_stop = eventfd(0, EFD_CLOEXEC);
    if (src.relay_stop < 0) {
        err = std::string("cannot make an eventfd: ") + strerror(errno);
        close(t[0]);
        close(t[1]);
        return false;
    }
    const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare < 0) {
        err = std::string("cannot hold a descriptor for the FIFO that feeds the back end: ") + strerror(errno) +
              (errno == EMFILE ? " (raise the limit of open files: ulimit -n)" : "");
        close(t[0]);
        close(t[1]);
        return false;
    }
    auto *job = new relay_job{src.fd, src.head, fifo_path, t[1], src.relay_stop, spare};
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, relay, job);
    if (rc != 0) {
        if (job->spare >= 0)
            close(job->spare);
        delete job;
        close(t[0]);
        close(t[1]);
        err = std::string("cannot start the thread that reads ") + src.path + ": " + strerror(rc);
        return false;
    }
    src.fd = -1; // the relay's now
    pthread_detach(tid);
    tee_fd = t[0];
    return true;
}

void capture_source_stop_relay(capture_source &src)
{
    if (src.relay_stop < 0)
        return;
    const uint64_t one = 1;
    if (write(src.relay_stop, &one, sizeof one) < 0) {
        // Only a counter at its limit refuses, and that is a stop too.
    }
}
