// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: arbitrary bytes as the capture file of a replay. Each input is
// written as "dumpfile" into a directory of its own and replayed by a small
// host (capfile_host) in a child process with a time limit. libpcap, in this
// process, reads the same file first and says what the run must do:
//   - the file does not open: the host prints the open error with libpcap's
//     text and ends with status 1, having delivered nothing;
//   - the file reads to its end: every frame of more than 14 bytes is
//     delivered and the run ends with status 0;
//   - a record is damaged: the frames before it are delivered, then
//     "pcap err, " with libpcap's text, status 1.
// A crash, a hang, a sanitizer report or a lost frame aborts.
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_main.h"
#include "replay_child.h"

#ifndef PIO_CAPFILE_HOST
#error "PIO_CAPFILE_HOST names the host program"
#endif

namespace {

[[noreturn]] void fail(const char *what, const std::string &out)
{
    fprintf(stderr, "fuzz_capfile: %s\nchild output:\n%s\n", what, out.c_str());
    abort();
}

struct expected_run {
    bool opens = false;
    std::string open_error;
    long frames = 0;   // of more than 14 bytes, before the end or the error
    bool error = false;
    std::string read_error;
};

expected_run read_with_libpcap(const std::string &path)
{
    expected_run e;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_open_offline(path.c_str(), errbuf);
    if (p == nullptr) {
        e.open_error = errbuf;
        return e;
    }
    e.opens = true;
    pcap_pkthdr *h;
    const u_char *d;
    int r;
    while ((r = pcap_next_ex(p, &h, &d)) == 1)
        if (h->caplen > 14)
            e.frames++;
    if (r == -1) {
        e.error = true;
        e.read_error = pcap_geterr(p);
    }
    pcap_close(p);
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static pio_test::temp_dir *dir = nullptr;
    if (dir == nullptr) {
        if (geteuid() != 0) {
            fprintf(stderr, "fuzz_capfile: needs root (the workers' packet sockets); skipped\n");
            exit(77);
        }
        dir = new pio_test::temp_dir;
        atexit([] { delete dir; });
    }
    const std::string path = dir->file("dumpfile");
    unlink(dir->file("read_dumpfile_progress.log").c_str());
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        fail("cannot write the capture file", "");

    const expected_run e = read_with_libpcap(path);
    auto r = pio_test::run_child(dir->path, [] {
        execl(PIO_CAPFILE_HOST, PIO_CAPFILE_HOST, (char *)nullptr);
        _exit(97);
    }, 20);
    if (r.timed_out)
        fail("the replay hung", r.out);
    if (r.status == -2)
        fail("sanitizer report", r.out);

    long delivered = -1;
    if (auto pos = r.out.rfind("DELIVERED "); pos != std::string::npos)
        delivered = atol(r.out.c_str() + pos + 10);

    if (!e.opens) {
        if (r.status != 1 || !r.has("[Error]Can't open file:'dumpfile', " + e.open_error))
            fail("a file that does not open must be refused with libpcap's error and status 1", r.out);
        if (delivered != 0)
            fail("frames delivered from a file that does not open", r.out);
    } else if (e.error) {
        if (r.status != 1 || !r.has("pcap err, " + e.read_error))
            fail("a damaged record must end the run with libpcap's error and status 1", r.out);
        if (delivered != e.frames)
            fail("frames before the damaged record were lost or duplicated", r.out);
    } else {
        if (r.status != 0 || !r.has("[Notice]process dumpfile over!"))
            fail("a readable file must replay to its end with status 0", r.out);
        if (delivered != e.frames)
            fail("frames were lost or duplicated", r.out);
    }
    return 0;
}
