// SPDX-License-Identifier: BSD-3-Clause
// The replay's own reader of a plain pcap file of Ethernet frames. libpcap
// reads a file a record at a time, two stdio reads each (its header, then its
// bytes) through a buffer of its own: at 64-byte frames that was a quarter of
// the capture thread's time. This reader reads the file a window (512 KB) at
// a time with read(2) and hands the intake each frame where the window holds
// it; the intake copies it into the frame store before the window moves on,
// so what a callback is given is as before (an aligned copy, valid until the
// callback returns).
//
// It takes only what libpcap would take the same way: records whose captured
// length is within the file's snapshot and whose bytes are all there. At
// anything else (a record cut short, a length libpcap would refuse or cut,
// the end of what read returns) it hands the rest of the file to libpcap at
// that record, which reads on (a file that grew), ends at the end of the
// file, or reports the bad record ("pcap err, ...") as it always did. A file
// that shrinks or changes while it is read is read, never mapped: read(2)
// returns what is there, so nothing is read but the file's bytes, and no
// page vanishes under the reader. pcapng, other link types and streams
// (standard input, a FIFO) are read by libpcap throughout.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pio_capture.h"

namespace {

// Room for the longest record libpcap takes (262144 bytes) and small
// enough to stay in the core's cache while its frames are copied out: a
// 1 MB window measured 0.80x bare libpcap's read and copy at 64-byte frames,
// 512 KB 0.97x, 288 KB 1.00x.
constexpr size_t WINDOW = 512 << 10;
constexpr size_t FILE_HDR = 24, REC_HDR = 16;
constexpr uint32_t MAGIC_US = 0xa1b2c3d4, MAGIC_NS = 0xa1b23c4d;

struct window_reader_t {
    bool active;
    int fd;
    bool swapped;     // written in the other byte order
    bool nanoseconds; // time stamps in ns: libpcap gives microseconds
    uint32_t snapshot;
    bool filtered;
    struct bpf_program filter;
    unsigned char *buf; // WINDOW bytes
    size_t have;        // bytes of the window read
    size_t pos;         // the next record's place in the window
    uint64_t buf_off;   // the file offset of buf[0]
};

window_reader_t rd;

uint32_t field(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return rd.swapped ? __builtin_bswap32(v) : v;
}

// Moves what is left of the window to its start and reads behind it, a
// READ_CHUNK at a time, until the window holds need bytes and at least one
// chunk more was read, or the file ends; false on a read error. Bytes read
// a chunk at a time are parsed and copied while they are still in the
// core's cache.
constexpr size_t READ_CHUNK = 64 << 10;

bool refill(size_t need)
{
    const size_t left = rd.have - rd.pos;
    memmove(rd.buf, rd.buf + rd.pos, left);
    rd.buf_off += rd.pos;
    rd.pos = 0;
    rd.have = left;
    bool read_some = false;
    while (rd.have < WINDOW && (!read_some || rd.have < need)) {
        const size_t room = WINDOW - rd.have;
        const ssize_t n = read(rd.fd, rd.buf + rd.have, room < READ_CHUNK || rd.have + READ_CHUNK < need ? room : READ_CHUNK);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        rd.have += (size_t)n;
        read_some = true;
    }
    return true;
}

// libpcap reads on from the record at the window's pos: it then reads,
// ends or reports exactly as it would have there.
int hand_to_libpcap(pcap_t *handle, u_char *user)
{
    rd.active = false;
    const uint64_t at = rd.buf_off + rd.pos;
    if (fseeko(pcap_file(handle), (off_t)at, SEEK_SET) != 0) {
        snprintf(pcap_geterr(handle), PCAP_ERRBUF_SIZE, "can't go back to offset %llu of the file: %s",
                 (unsigned long long)at, strerror(errno));
        return PCAP_ERROR;
    }
    return pcap_loop(handle, -1, pio_replay_frame, user);
}

} // namespace

constinit bool pio_replay_window_on = true;

bool pio_replay_window_open(pcap_t *handle, int fd, bool filter_installed)
{
    rd.active = false;
    if (!pio_replay_window_on || handle == nullptr || fd < 0 || pcap_file(handle) == nullptr || pcap_datalink(handle) != DLT_EN10MB)
        return false;
    unsigned char hdr[FILE_HDR];
    if (pread(fd, hdr, sizeof hdr, 0) != (ssize_t)sizeof hdr)
        return false;
    uint32_t magic;
    memcpy(&magic, hdr, 4);
    rd.swapped = magic == __builtin_bswap32(MAGIC_US) || magic == __builtin_bswap32(MAGIC_NS);
    if (rd.swapped)
        magic = __builtin_bswap32(magic);
    if (magic != MAGIC_US && magic != MAGIC_NS)
        return false; // pcapng, or a variant of pcap that libpcap knows
    rd.nanoseconds = magic == MAGIC_NS;
    // Version 2.4 only: older files may hold their two lengths the other way
    // round, which libpcap sorts out.
    uint16_t major, minor;
    memcpy(&major, hdr + 4, 2);
    memcpy(&minor, hdr + 6, 2);
    if (rd.swapped) {
        major = __builtin_bswap16(major);
        minor = __builtin_bswap16(minor);
    }
    if (major != 2 || minor != 4)
        return false;
    // The snapshot libpcap applies (it mends a file's 0 or oversize one).
    rd.snapshot = (uint32_t)pcap_snapshot(handle);
    if (rd.snapshot == 0 || rd.snapshot > WINDOW - REC_HDR)
        return false;
    rd.filtered = false;
    if (filter_installed && g_pcap_cap_filter[0] != '\0') {
        // The expression libpcap has installed, compiled alike for this reader.
        if (pcap_compile(handle, &rd.filter, g_pcap_cap_filter, 1, 0) < 0)
            return false;
        rd.filtered = true;
    }
    rd.buf = static_cast<unsigned char *>(aligned_alloc(64, WINDOW));
    if (rd.buf == nullptr || lseek(fd, (off_t)FILE_HDR, SEEK_SET) != (off_t)FILE_HDR) {
        free(rd.buf);
        rd.buf = nullptr;
        if (rd.filtered)
            pcap_freecode(&rd.filter);
        return false;
    }
    rd.fd = fd;
    rd.have = rd.pos = 0;
    rd.buf_off = FILE_HDR;
    rd.active = true;
    return true;
}

bool pio_replay_window_active(void) { return rd.active; }

int pio_replay_window_loop(pcap_t *handle, u_char *user)
{
    if (!rd.active)
        return pcap_loop(handle, -1, pio_replay_frame, user);
    for (;;) {
        if (rd.have - rd.pos < REC_HDR && !refill(REC_HDR))
            return hand_to_libpcap(handle, user);
        if (rd.have - rd.pos < REC_HDR) // the end of the file, or a header cut short
            return hand_to_libpcap(handle, user);
        const unsigned char *rec = rd.buf + rd.pos;
        const uint32_t caplen = field(rec + 8);
        if (caplen > rd.snapshot)
            return hand_to_libpcap(handle, user);
        if (rd.have - rd.pos < REC_HDR + caplen) {
            if (!refill(REC_HDR + caplen))
                return hand_to_libpcap(handle, user);
            rec = rd.buf + rd.pos;
            if (rd.have - rd.pos < REC_HDR + caplen)
                return hand_to_libpcap(handle, user);
        }
        struct pcap_pkthdr h;
        // As libpcap takes the stamp's two words: signed 32-bit numbers in a
        // file of this machine's byte order (seconds past 2038 come out
        // negative, nanoseconds divided toward zero), unsigned ones in a
        // file of the other.
        const uint32_t sec = field(rec), frac = field(rec + 4);
        if (rd.swapped) {
            h.ts.tv_sec = (time_t)sec;
            h.ts.tv_usec = (suseconds_t)(rd.nanoseconds ? frac / 1000 : frac);
        } else {
            h.ts.tv_sec = (time_t)(int32_t)sec;
            h.ts.tv_usec = (suseconds_t)(rd.nanoseconds ? (int32_t)frac / 1000 : (int32_t)frac);
        }
        h.caplen = caplen;
        h.len = field(rec + 12);
        const unsigned char *data = rec + REC_HDR;
        rd.pos += REC_HDR + caplen;
        if (rd.filtered && pcap_offline_filter(&rd.filter, &h, data) == 0) {
            pio_replay_skip(reinterpret_cast<pio_capture_t *>(user));
            continue;
        }
        pio_replay_frame(user, &h, data);
    }
}
