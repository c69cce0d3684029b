// SPDX-License-Identifier: BSD-3-Clause
// In-line frames longer than their ring slot, read whole. A sender's
// segmentation offload (on by default on veth and tap devices) and a device's
// receive offload (GRO, LRO) hand a bridge TCP aggregates of up to 64 KB, and
// an MTU raised during a run makes frames longer than the slots the ring was
// made with. With a copy threshold on the socket, the kernel cuts such a
// frame to its slot as before but also queues the whole frame on the socket's
// receive queue, in ring order; the reader takes it from there.
#include <errno.h>
#include <linux/if_packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "pio_capture.h"

namespace {

// What the receive queue may hold of whole frames waiting for their reader:
// a few dozen 64 KB aggregates (each costs its buffer's true size).
constexpr int WHOLE_QUEUE_BYTES = 16 << 20;

// Each reading thread (a capture thread, or a worker reading its own
// sockets) has its buffer; the frame lives there until its next read.
thread_local unsigned char *whole_buf = nullptr;

constinit std::atomic<bool> whole_said[2] = {};
// A socket of the direction where the kernel keeps no whole copies.
constinit std::atomic<bool> whole_refused[2] = {};

} // namespace

constinit std::atomic<uint64_t> pio_whole_frames[2] = {};

static bool whole_frames_on(int fd)
{
    // The threshold is honoured by the ring of a slot per frame (TPACKET_V2
    // and older) only; the block ring never queues copies.
    int version = -1;
    socklen_t len = sizeof version;
    if (getsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, &len) != 0 || version > TPACKET_V2)
        return false;
    int bytes = WHOLE_QUEUE_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Anything queued before now is no copy of a frame still to come.
    unsigned char scrap[1];
    while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    int one = 1;
    return setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof one) == 0;
}

bool pio_whole_frames_refused(unsigned char dir) { return whole_refused[dir & 1].load(std::memory_order_relaxed); }

bool pio_whole_frames_enable(int fd, unsigned char dir)
{
    const bool ok = whole_frames_on(fd);
    if (!ok)
        whole_refused[dir & 1].store(true, std::memory_order_relaxed);
    return ok;
}

pio_whole_result_t pio_whole_frame(pio_capture_t *c, const struct pcap_pkthdr *hdr, const u_char *data,
                                   struct pcap_pkthdr *whole_hdr, const u_char **whole)
{
    if (c->handle == nullptr)
        return PIO_WHOLE_NO_COPY;
    if (whole_buf == nullptr) {
        whole_buf = static_cast<unsigned char *>(malloc(PIO_WHOLE_FRAME_MAX));
        if (whole_buf == nullptr)
            return PIO_WHOLE_NO_COPY;
    }
    const int fd = pcap_fileno(c->handle);
    // The queue's head is this frame's copy unless the kernel had no room
    // for it (then it is a later frame's, or nothing): look before taking.
    const ssize_t peek = recv(fd, whole_buf, hdr->caplen, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (peek < 0 || (bpf_u_int32)peek != hdr->len || memcmp(whole_buf, data, hdr->caplen) != 0)
        return PIO_WHOLE_NO_COPY;
    if (hdr->len > (bpf_u_int32)PIO_WHOLE_FRAME_MAX) {
        // Taken off the queue all the same, or it would stand before the
        // copies of every frame after it.
        while (recv(fd, whole_buf, 1, MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        return PIO_WHOLE_TOO_LONG;
    }
    ssize_t n;
    do
        n = recv(fd, whole_buf, PIO_WHOLE_FRAME_MAX, MSG_TRUNC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 || (bpf_u_int32)n != hdr->len)
        return PIO_WHOLE_NO_COPY;
    *whole_hdr = *hdr;
    whole_hdr->caplen = hdr->len;
    *whole = whole_buf;
    pio_whole_frames[c->route_dir & 1].fetch_add(1, std::memory_order_relaxed);
    if (!whole_said[c->route_dir & 1].exchange(true, std::memory_order_relaxed)) {
        const char *dev = pio_direction(c->route_dir).dev_name;
        pio_message(PIO_MSG_INFO, "device '%s': frames longer than the capture slot of %u bytes are read whole (the first: %u "
               "bytes); TCP aggregates leave as the segments the wire carries",
               dev, (unsigned)hdr->caplen, (unsigned)hdr->len);
    }
    return PIO_WHOLE_READ;
}
