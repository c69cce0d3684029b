// SPDX-License-Identifier: BSD-3-Clause
#include "first_frames.h"

#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "pio_limits.h"

namespace {

// The input as libpcap reads it, through a FILE of our own: every byte that
// libpcap takes is written to the copy as it is taken, so the copy ends
// exactly where libpcap's last record did.
struct tee_reader {
    std::string head; // read ahead from a stream, served first
    size_t head_at = 0;
    int in = -1;
    int out = -1;
    char buf[65536];
    size_t buf_at = 0, buf_len = 0;
    int error = 0; // errno of a failed read or write
    bool stream = false;
};

// A stream may wait for ever for its writer. The run's signals are blocked
// by now (run_control.h): a SIGINT or SIGTERM that came in ends the copy as
// the end of the input would, and the run then stops by it at once, with
// the account of what was copied.
bool wait_readable_or_signal(int fd)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 0)
            return true; // readable, at its end, or an error the read reports
        sigset_t pending;
        if (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1))
            return false;
    }
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w, n -= (size_t)w;
    }
    return true;
}

ssize_t tee_read(void *cookie, char *to, size_t want)
{
    auto *t = static_cast<tee_reader *>(cookie);
    size_t n = 0;
    if (t->head_at < t->head.size()) {
        n = std::min(want, t->head.size() - t->head_at);
        memcpy(to, t->head.data() + t->head_at, n);
        t->head_at += n;
    } else {
        if (t->buf_at == t->buf_len) {
            if (t->stream && !wait_readable_or_signal(t->in))
                return 0;
            ssize_t r;
            do
                r = read(t->in, t->buf, sizeof t->buf);
            while (r < 0 && errno == EINTR);
            if (r < 0) {
                t->error = errno;
                return -1;
            }
            t->buf_at = 0, t->buf_len = (size_t)r;
            if (r == 0)
                return 0;
        }
        n = std::min(want, t->buf_len - t->buf_at);
        memcpy(to, t->buf + t->buf_at, n);
        t->buf_at += n;
    }
    if (!write_all(t->out, to, n)) {
        t->error = errno != 0 ? errno : EIO;
        return -1;
    }
    return (ssize_t)n;
}

} // namespace

bool first_frames_copy(capture_source &src, const std::string &filter, uint64_t count, const std::string &out_path,
                       std::string &err)
{
    tee_reader t;
    t.out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t.out < 0) {
        err = "cannot make " + out_path + ": " + strerror(errno) + " (choose an empty --workdir)";
        return false;
    }
    bool own_in = false;
    if (src.stream) {
        t.head = src.head;
        t.in = src.fd;
        t.stream = true;
    } else {
        t.in = open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
        own_in = true;
    }
    auto finish = [&](bool ok) {
        if (own_in && t.in >= 0)
            close(t.in);
        if (close(t.out) != 0 && ok) {
            err = out_path + ": " + strerror(errno);
            ok = false;
        }
        return ok;
    };
    if (t.in < 0) {
        err = src.path + ": " + strerror(errno);
        return finish(false);
    }
    cookie_io_functions_t io{};
    io.read = tee_read;
    FILE *fp = fopencookie(&t, "r", io);
    // Unbuffered: what libpcap asks for is all that is taken (and copied).
    if (fp == nullptr || setvbuf(fp, nullptr, _IONBF, 0) != 0) {
        if (fp != nullptr)
            fclose(fp);
        err = std::string("cannot read ") + src.path + ": " + strerror(errno);
        return finish(false);
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_fopen_offline(fp, errbuf); // owns fp from here on
    if (p == nullptr) {
        err = src.path + ": " + errbuf;
        return finish(false);
    }
    bpf_program prog{};
    const bool filtered = !filter.empty();
    // As the back end compiles it: optimised, netmask 0.
    if (filtered && pcap_compile(p, &prog, filter.c_str(), 1, 0) < 0) {
        err = "filter '" + filter + "': " + pcap_geterr(p);
        pcap_close(p);
        return finish(false);
    }
    uint64_t deliverable = 0;
    pcap_pkthdr *h;
    const u_char *d;
    while (deliverable < count && pcap_next_ex(p, &h, &d) == 1)
        if ((!filtered || pcap_offline_filter(&prog, h, d) != 0) && h->caplen > (bpf_u_int32)PIO_ETH_HDR_LEN)
            deliverable++;
    if (filtered)
        pcap_freecode(&prog);
    pcap_close(p);
    if (t.error != 0) {
        err = src.path + ": " + strerror(t.error);
        return finish(false);
    }
    return finish(true);
}
