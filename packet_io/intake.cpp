// SPDX-License-Identifier: BSD-3-Clause
// The intake's steps that every mode shares, around the per-frame handler of
// each mode (replay.cpp, live_capture.cpp, run_to_completion.cpp): the length
// check, the frames longer than their slot (read whole, or counted), and the
// library's drop figure, sampled here on request. The record a host receives
// is built by pio_make_record (pio_capture.h).
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_workers.h"

int pcap_raw_pkt_check(const struct pcap_pkthdr *hdr)
{
    // Nothing beyond an Ethernet header: nothing to dispatch or analyse.
    return hdr->caplen <= (bpf_u_int32)PIO_ETH_HDR_LEN ? -1 : 0;
}

// A direction's figure is what its capture threads' handles dropped for
// want of room in their rings, each thread sampling its own, and once the
// device's own drops: libpcap gives each handle of a device the device's
// count (since that handle was opened), and the first handle, opened first,
// has seen them all. The sum is formed in 32 bits and wraps as one handle's
// does. Threads that sample at once publish in turn, each sum made from the
// latest samples of all, so the figure never goes back.
static pthread_mutex_t lib_drop_lock[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

static void sample_lib_drops(pio_capture_t *c)
{
    struct pcap_stat st;
    memset(&st, 0, sizeof st);
    if (c->handle != nullptr && pio_pcap_stats(c->handle, &st) == 0) {
        const bool device_drops = c->first_handle;
        const uint32_t mine = (uint32_t)st.ps_drop + (device_drops ? (uint32_t)st.ps_ifdrop : 0u);
        const int dir = c->route_dir & 1;
        pthread_mutex_lock(&lib_drop_lock[dir]);
        c->lib_drops.store((int64_t)mine, std::memory_order_relaxed);
        uint32_t total = 0;
        for (int k = 0, n = pio_socket_records(dir); k < n; k++)
            total += (uint32_t)pio_socket_record(dir, k)->lib_drops.load(std::memory_order_relaxed);
        pio_direction(dir).lib_drops->store((int64_t)total, std::memory_order_relaxed);
        pthread_mutex_unlock(&lib_drop_lock[dir]);
    }
}

uint64_t pio_drop_sample_ns = 200000000u;

void pio_intake_serve_drop_request(pio_capture_t *c)
{
    const uint32_t seq = pcap_lib_drop_request_seq.load(std::memory_order_relaxed);
    if (seq == c->drop_requests_served)
        return;
    // A request within pio_drop_sample_ns of the last sample waits for its
    // end. The coarse clock (a tick's resolution) costs a few nanoseconds a
    // look, per frame while a request waits.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const uint64_t now = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    if (c->drop_sampled_ns != 0 && now - c->drop_sampled_ns < pio_drop_sample_ns)
        return;
    c->drop_requests_served = seq;
    c->drop_sampled_ns = now;
    sample_lib_drops(c);
}

constinit std::atomic<uint64_t> pio_longer_than_slot[2] = {};
static constinit std::atomic<bool> longer_than_slot_said[2] = {};

// A ring slot is as long as the device's frame was when capture began, and
// stays so: the kernel fixes it when the ring is made. A longer frame (an
// aggregate of a sender's segmentation offload or of the device's receive
// offload, or the MTU raised since) is read whole from the socket's queue
// (whole_frames.cpp); one that cannot be is counted here, and the first of a
// direction says why and what to do.
void pio_count_longer_than_slot(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr *hdr, pio_whole_result_t why)
{
    const unsigned char dir = c->route_dir;
    pio_longer_than_slot[dir].fetch_add(1, std::memory_order_relaxed);
    // Not delivered: the host sees it in its worker's drop figure.
    pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
    if (longer_than_slot_said[dir].exchange(true, std::memory_order_relaxed))
        return;
    const char *dev = pio_direction(dir).dev_name;
    if (pio_whole_frames_refused(dir))
        pio_message(PIO_MSG_WARNING, "device '%s': a frame of %u bytes is longer than its capture slot of %u bytes and the "
               "kernel keeps no whole copies for this ring: such frames are counted, never forwarded; they are "
               "aggregates of a sender's segmentation offload (on the sender: ethtool -K DEV tso off gso off) or "
               "of receive offload on '%s' (ethtool -K %s gro off lro off), or the MTU was raised since capture "
               "began",
               dev, (unsigned)hdr->len, (unsigned)hdr->caplen, dev, dev);
    else if (why == PIO_WHOLE_TOO_LONG)
        pio_message(PIO_MSG_WARNING, "device '%s': a frame of %u bytes is longer than the %d bytes read whole: such frames are "
               "counted, never forwarded; they are aggregates of a sender's segmentation offload (on the sender: "
               "ethtool -K DEV tso off gso off) or of receive offload on '%s' (ethtool -K %s gro off lro off)",
               dev, (unsigned)hdr->len, PIO_WHOLE_FRAME_MAX, dev, dev);
    else
        pio_message(PIO_MSG_WARNING, "device '%s': a frame of %u bytes is longer than its capture slot of %u bytes and its whole "
               "copy could not be had (the socket's receive queue was full): such frames are counted, never "
               "forwarded; fewer come with the sender's segmentation offload off (on the sender: ethtool -K DEV "
               "tso off gso off) and receive offload off on '%s' (ethtool -K %s gro off lro off)",
               dev, (unsigned)hdr->len, (unsigned)hdr->caplen, dev, dev);
}

bool pio_read_cut_frame_or_count(pio_capture_t *c, unsigned int t, const struct pcap_pkthdr **hdr,
                                 const u_char **data)
{
    // In-line, a worker forwards what it is given: a frame that libpcap cut
    // short would leave cut. The in-line handles take the device's whole
    // frame, so only a frame beyond the MTU that capture began with gets
    // here (the MTU raised since, an aggregate).
    const u_char *whole;
    const pio_whole_result_t got = pio_whole_frame(c, *hdr, *data, &c->whole_hdr, &whole);
    if (got != PIO_WHOLE_READ) {
        pio_count_longer_than_slot(c, t, *hdr, got);
        return false;
    }
    *hdr = &c->whole_hdr;
    *data = whole;
    return true;
}
