// SPDX-License-Identifier: BSD-3-Clause
// The capture file of a replay, a regular file or a stream, read for
// libpcap through a reader and a buffer of our own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pio_capture.h"

// The capture file as libpcap reads it: through a reader of our own with a buffer
// of our own (glibc's setvbuf ignores the size it is given without one).
// stdio reads a file a block (4 KB) at a time: at 64-byte frames a system
// call every 50 frames, a tenth of a replay's time. Reads of 64 KB (what a
// pipe holds) cost next to nothing and still stay in the CPU's cache; reads
// of 1 MB measured slower than 4 KB.
struct dumpfile_reader {
    int fd;
    bool stream;
    char *buf;
    dumpfile_reader *next;
};
constexpr size_t DUMPFILE_BUF = 64 << 10;
// Every reader still open: stdio keeps its cookie where a leak checker does
// not look, and a replay's handle is never closed (it lives as long as the
// process), so the readers are kept on a list of their own. Opened and closed
// only by dl_io_init's thread.
static dumpfile_reader *open_readers = nullptr;

// A stream (a FIFO, standard input) may pause for as long as its writer
// likes, and a read of it waits with it: before a read that would wait,
// whatever the capture thread has staged goes to the workers and every
// worker that holds frames is woken, so that no frame already read waits on
// the writer. The reader runs inside libpcap's read of the next record,
// between two frames, on the capture thread.
static ssize_t dumpfile_read(void *cookie, char *buf, size_t size)
{
    const auto *r = static_cast<const dumpfile_reader *>(cookie);
    if (r->stream) {
        struct pollfd p = {r->fd, POLLIN, 0};
        // Anything but "readable now" (nothing yet, an interrupted poll)
        // may mean a wait.
        if (poll(&p, 1, 0) <= 0)
            pio_replay_flush(&pio_captures[0]);
    }
    for (;;) {
        ssize_t n = read(r->fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A regular file's reader may be moved: the replay's own reader
// (replay_window.cpp) hands libpcap the rest of the file at a record of its
// choice.
static int dumpfile_seek(void *cookie, off64_t *pos, int whence)
{
    const auto *r = static_cast<const dumpfile_reader *>(cookie);
    if (r->stream)
        return -1;
    const off64_t at = lseek64(r->fd, *pos, whence);
    if (at < 0)
        return -1;
    *pos = at;
    return 0;
}

int pio_dumpfile_regular_fd(void)
{
    return open_readers != nullptr && !open_readers->stream ? open_readers->fd : -1;
}

// stdio has let go of the buffer by now: it only forgets a buffer it did
// not allocate, after this returns.
static int dumpfile_close(void *cookie)
{
    auto *r = static_cast<dumpfile_reader *>(cookie);
    for (dumpfile_reader **p = &open_readers; *p != nullptr; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    int rc = close(r->fd);
    free(r->buf);
    free(r);
    return rc;
}

pcap_t *pio_open_dumpfile(const char *name, char *errbuf)
{
    // A FIFO's open waits for its writer: a signal the host catches meanwhile
    // is no failure of the file's.
    int fd;
    do
        fd = open(name, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", name, strerror(errno));
        return nullptr;
    }
    struct stat st;
    const bool stream = !(fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    auto *r = static_cast<dumpfile_reader *>(malloc(sizeof(dumpfile_reader)));
    char *buf = static_cast<char *>(malloc(DUMPFILE_BUF));
    FILE *in = nullptr;
    if (r != nullptr && buf != nullptr) {
        *r = {fd, stream, buf, open_readers};
        cookie_io_functions_t io = {dumpfile_read, nullptr, dumpfile_seek, dumpfile_close};
        in = fopencookie(r, "r", io);
        if (in != nullptr)
            open_readers = r;
    }
    if (in == nullptr) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", name, strerror(errno != 0 ? errno : ENOMEM));
        free(buf);
        free(r);
        close(fd);
        return nullptr;
    }
    setvbuf(in, buf, _IOFBF, DUMPFILE_BUF);
    // Only the capture thread reads it, inside libpcap: stdio need not lock
    // it at every record (two reads a frame).
    __fsetlocking(in, FSETLOCKING_BYCALLER);
    pcap_t *h = pcap_fopen_offline(in, errbuf);
    if (h == nullptr)
        fclose(in);
    return h;
}

