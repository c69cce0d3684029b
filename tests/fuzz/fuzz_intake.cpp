// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: one captured frame through the intake and the dispatcher to a
// worker's callback. Input: a direction byte, the wire length (4 bytes, little
// endian), then the frame; its captured length is whatever remains, and it
// sits in a heap block of exactly that size.
//
// Replay mode, so that no frame can be dropped on a full queue: every frame
// of more than 14 bytes must reach the callback exactly once, on the worker
// the dispatcher names, with its bytes and lengths intact; a shorter one must
// reach nothing. The pool (3 workers) is created once per process and needs
// a packet socket per worker, so the target runs as root.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "fuzz_main.h"
#include "host_services.h"
#include "intake_feed.h"
#include "pcap_module.h"

namespace {

constexpr int WORKERS = 3;

// What the current input expects; written by the fuzzing thread before the
// frame enters the intake (the queue's mutex orders it before the worker's
// reads) and read by the callback.
struct expectation {
    const uint8_t *frame;
    uint32_t caplen;
    unsigned char dir;
    unsigned worker;
};
expectation g_want;
std::atomic<uint64_t> g_delivered{0};

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_intake: %s\n", what);
    abort();
}

int on_packet(const raw_pkt_t *pkt, unsigned char dir, int thread_num)
{
    const expectation &w = g_want;
    if (pkt->magic_num != RAW_PKT_MAGIC_NUM)
        fail("bad magic");
    if (pkt->raw_pkt_len != (int)w.caplen || pkt->__lib_raw_pkt_len != (int)w.caplen)
        fail("lengths are not the captured length");
    if (pkt->raw_pkt_data != pkt->__lib_raw_pkt_data || pkt->io_lib_pkt_reference != pkt->raw_pkt_data)
        fail("record pointers disagree");
    if (pkt->raw_pkt_data == w.frame)
        fail("the record points at libpcap's bytes, not a copy");
    if (dir != w.dir)
        fail("direction changed");
    if (thread_num != (int)w.worker)
        fail("frame on another worker than the dispatcher chose");
    // Read every byte of the copy: the address sanitizer sees any overrun.
    const auto *p = static_cast<const uint8_t *>(pkt->raw_pkt_data);
    if (memcmp(p, w.frame, w.caplen) != 0)
        fail("copy differs from the frame");
    g_delivered.fetch_add(1, std::memory_order_release);
    return 1;
}

void set_up_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (geteuid() != 0) {
        // The pool opens a packet socket per worker.
        fprintf(stderr, "fuzz_intake: needs root (packet sockets); skipped\n");
        exit(77);
    }
    // Every 500001 frames the replay's progress report writes its file into
    // the working directory: scripts/test.sh runs the fuzzer in one of its own.
    dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
    dl_io_set_work_thread_num(WORKERS);
    dl_io_set_cap_buf_queue(4);
    dl_io_register_cb(on_packet);
    pcap_create_work_thread();
    dispatch_thread_rnd_num = 0x5eed1234;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_once();
    unsigned char dir = 0;
    uint32_t wire = 0;
    if (size >= 5) {
        // A capture thread's direction: up (0) or down (1).
        dir = data[0] & 1;
        memcpy(&wire, data + 1, 4);
        data += 5;
        size -= 5;
    }
    if (size > PIO_SNAPLEN * 4)
        return 0;
    uint8_t *frame = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(frame, data, size);

    pcap_pkthdr hdr{};
    hdr.ts = {1700000000, 1};
    hdr.caplen = (bpf_u_int32)size;
    hdr.len = wire;

    const bool accepted = size > (size_t)PIO_ETH_HDR_LEN;
    const uint64_t stamps = host_lib_stamps();
    const uint64_t before = g_delivered.load(std::memory_order_acquire);
    if (accepted) {
        unsigned w = __pcap_dispatch_thread(frame, hdr.caplen);
        if (w >= (unsigned)WORKERS)
            fail("dispatcher chose a worker beyond the pool");
        g_want = {frame, hdr.caplen, dir, w};
    }
    intake_frame(dir, &hdr, frame);
    intake_flush(dir);

    if (accepted) {
        // Wait for the callback: the frame's bytes must stay valid until it
        // has compared them, and the next input must not overtake it.
        timespec t0, now;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (g_delivered.load(std::memory_order_acquire) == before) {
            sched_yield();
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - t0.tv_sec > 10)
                fail("frame never reached a worker");
        }
        if (g_delivered.load() != before + 1)
            fail("frame delivered more than once");
    } else if (host_lib_stamps() != stamps) {
        fail("a frame of 14 bytes or less entered the intake");
    }
    free(frame);
    return 0;
}
