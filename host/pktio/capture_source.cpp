// SPDX-License-Identifier: BSD-3-Clause
#include "capture_source.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false; // EPIPE: the back end stopped reading
        p += w, n -= (size_t)w;
    }
    return true;
}

// The relay's own copy of what it needs: it may still run while the
// process ends and destroys the source.
struct relay_job {
    int fd;
    std::string head;
    std::string fifo;
};

void *relay(void *arg)
{
    auto *job = static_cast<relay_job *>(arg);
    // A reader that goes away makes the write fail with EPIPE rather than
    // end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Waits until the back end opens its end.
    int out = open(job->fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (out >= 0 && write_all(out, job->head.data(), job->head.size())) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(job->fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !write_all(out, buf, (size_t)n))
                break;
        }
    }
    if (out >= 0)
        close(out); // the back end reads the end of the file
    close(job->fd);
    delete job;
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

bool capture_source_start_relay(capture_source &src, const std::string &fifo_path, std::string &err)
{
    if (mkfifo(fifo_path.c_str(), 0600) != 0) {
        err = fifo_path + ": " + strerror(errno);
        return false;
    }
    auto *job = new relay_job{src.fd, src.head, fifo_path};
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, relay, job);
    if (rc != 0) {
        delete job;
        err = std::string("cannot start the thread that reads ") + src.path + ": " + strerror(rc);
        return false;
    }
    src.fd = -1; // the relay's now
    pthread_detach(tid);
    return true;
}
