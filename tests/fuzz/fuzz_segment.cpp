// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: raw transmission of an arbitrary frame, oversize ones through
// TCP segmentation, every send caught by a recorder behind the pio_sendto
// seam. Input: a failure mask (bit i: send call i fails), an error selector,
// then the frame, in a heap block of exactly its size.
//
// Each send must be either the caller's frame, whole, or a segment of at
// most 1514 bytes built in the one segment buffer of the call: the frame's
// own headers with only length, sequence and checksums changed, and the
// next piece of the frame's payload. Nothing may be read beyond the frame.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "KOVA_runtime_log.h"
#include "fuzz_main.h"
#include "packet_io_services.h"
#include "pcap_module.h"

namespace {

constexpr int FRAME_MAX = 1514;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_segment: %s\n", what);
    abort();
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

struct call_state {
    const uint8_t *frame;
    int len;
    unsigned fail_mask;
    int err;
    int calls;
    int whole_sends;
    int segments;
    const void *seg_buf; // where every segment of this call was built
    int payload_done;    // payload bytes the segments have carried so far
    int last_seg_len;
};
call_state g;

// Checks one segment against the frame it was cut from.
void check_segment(const uint8_t *s, int n)
{
    const uint8_t *f = g.frame;
    if (n > FRAME_MAX)
        fail("segment longer than 1514 bytes");
    const int ip_hl = (f[14] & 0x0f) * 4;
    if (n < 14 + ip_hl + 20)
        fail("segment shorter than its headers");
    const int tcp_hl = (f[14 + ip_hl + 12] >> 4) * 4;
    const int hdr = 14 + ip_hl + tcp_hl;
    if (n <= hdr)
        fail("segment without payload");
    const int piece = n - hdr;
    if (be16(s + 16) != ip_hl + tcp_hl + piece)
        fail("segment's IP total length is not its own");
    // Headers as in the frame, but for total length, checksums and sequence.
    for (int i = 0; i < hdr; i++) {
        int ip = i - 14, tcp = i - 14 - ip_hl;
        bool rewritten = (ip >= 2 && ip < 4) || (ip >= 10 && ip < 12) || (tcp >= 4 && tcp < 8) ||
                         (tcp >= 16 && tcp < 18);
        if (!rewritten && s[i] != f[i])
            fail("segment header differs from the frame's");
    }
    if (be32(s + 14 + ip_hl + 4) != be32(f + 14 + ip_hl + 4) + (uint32_t)g.payload_done)
        fail("segment's sequence number does not follow its payload offset");
    if (hdr + g.payload_done + piece > g.len)
        fail("segment payload beyond the frame");
    if (memcmp(s + hdr, f + hdr + g.payload_done, (size_t)piece) != 0)
        fail("segment payload is not the next piece of the frame");
    g.payload_done += piece;
    g.last_seg_len = n;
}

ssize_t recording_sendto(int, const void *buf, size_t len, int flags, const struct sockaddr *sa, socklen_t sa_len)
{
    const int call = g.calls++;
    if (flags != 0 || sa == nullptr || sa_len != sizeof(struct sockaddr))
        fail("send without the device address");
    if (call > 20000)
        fail("endless sends");
    // Read every byte handed to the socket.
    std::vector<uint8_t> copy((const uint8_t *)buf, (const uint8_t *)buf + len);
    if (buf == g.frame) {
        if ((int)len != g.len)
            fail("the frame sent with another length");
        g.whole_sends++;
    } else {
        if (g.seg_buf == nullptr)
            g.seg_buf = buf;
        else if (g.seg_buf != buf)
            fail("segments built in more than one buffer");
        // A retry sends the same segment again: check only new ones.
        if (call == 0 || !(g.fail_mask >> (call - 1) & 1)) {
            check_segment(copy.data(), (int)len);
            g.segments++;
        }
    }
    if (call < 8 && (g.fail_mask >> call & 1)) {
        errno = g.err;
        return -1;
    }
    return (ssize_t)len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static pcap_send_handle *handle;
    if (!ready) {
        ready = true;
        pio_sendto = recording_sendto;
        // Every log record is formatted, then thrown away.
        g_vorn_log_handle = KOVA_create_runtime_log_handle("/dev/null", 0);
        g_vorn_log_level = 0;
        // A handle without a socket: the recorder never uses the descriptor,
        // and the target needs no privileges.
        handle = static_cast<pcap_send_handle *>(calloc(1, sizeof *handle));
        handle->raw_eth_fd = -1;
    }
    if (size < 2 || size > 70000)
        return 0;
    static const int errs[] = {ENOBUFS, EAGAIN, EMSGSIZE, EINTR};
    g = {};
    g.fail_mask = data[0];
    g.err = errs[data[1] & 3];
    const int len = (int)(size - 2);
    uint8_t *frame = static_cast<uint8_t *>(malloc((size_t)len + (len == 0)));
    memcpy(frame, data + 2, (size_t)len);
    g.frame = frame;
    g.len = len;

    send_raw_args_t args{};
    strcpy(args.dev_name, "fz0");
    const int r = dl_io_raw_pkt_send(handle, frame, len, &args, 0);

    if (memcmp(frame, data + 2, (size_t)len) != 0)
        fail("the caller's frame was modified");
    if (len <= FRAME_MAX) {
        if (g.segments != 0 || g.seg_buf != nullptr)
            fail("a standard-size frame was segmented");
        if (g.whole_sends < 1)
            fail("a standard-size frame was not sent");
    } else if (g.whole_sends > 0) {
        if (g.whole_sends != 1 || g.seg_buf != nullptr || r != -1)
            fail("an oversize frame sent whole must be sent once and reported failed");
    } else if (r > 0 && r != g.last_seg_len) {
        fail("result is not the length of the last segment");
    }
    free(frame);
    return 0;
}
