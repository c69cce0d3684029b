// SPDX-License-Identifier: BSD-3-Clause
// Live capture behind a stuck worker: what waits for one worker (staged,
// queued, taken and not yet called back) stays within its queue depth plus
// two and one batch, and every frame beyond that is dropped and counted.
#include <pcap/pcap.h>
#include <string.h>

#include <vector>

#include "intake_feed.h"
#include "packet_io_services.h"
#include "workers_fixture.h"

using namespace pio_test;

namespace {

constexpr size_t FRAME_LEN = 64;

// An Ethernet + IPv4 frame whose last four bytes hold seq; every frame has
// the same address pair, so that all go to worker 0.
std::vector<unsigned char> live_frame(uint32_t seq)
{
    std::vector<unsigned char> f(FRAME_LEN, 0);
    f[12] = 0x08, f[13] = 0x00;
    f[14] = 0x45, f[23] = 17;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 1, 2};
    memcpy(&f[26], src, 4);
    memcpy(&f[30], dst, 4);
    memcpy(&f[FRAME_LEN - 4], &seq, 4);
    return f;
}

// Frames [from, to) through the live intake, as one capture call that ends
// with the capture thread's flush. One capture time for all: the intake's
// own time bound never hands a stage over early.
void capture_call(uint32_t from, uint32_t to)
{
    unsigned char dir = IO_DIR_UP;
    for (uint32_t seq = from; seq < to; seq++) {
        std::vector<unsigned char> f = live_frame(seq);
        pcap_pkthdr hdr{};
        hdr.ts = {1000, 0};
        hdr.caplen = hdr.len = (bpf_u_int32)f.size();
        intake_frame(dir, &hdr, f.data());
    }
    intake_flush(dir);
}

} // namespace

// The worker's first callback blocks on a gate. First as many frames as its
// queue holds: the worker wakes, takes what it may at once and is stuck on
// the first. Then many times the depth more while it is stuck. Once the gate
// opens, it calls back what was let in, and no more than the bound; the
// rest was counted as dropped.
TEST(LiveBound, WhatWaitsForAStuckWorkerStaysWithinItsQueueDepth)
{
    PIO_NEED_PACKET_SOCKET();
    for (int depth : {0, 1, 100, 255, 1000}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        auto r = run_in_child([depth] {
            ASSERT_EQ(dl_io_set_cap_mode(CAP_MODEL_PCAP_ONLINE), 0);
            ASSERT_EQ(dl_io_set_cap_buf_queue(depth), 0);
            // The intake gives every frame the hash 0: the first one called
            // back waits at the gate.
            rec().gate_seq = 0;
            rec().gate_open = false;
            start_pool(1, TOPOLOGY_PARALLEL_DEFAULT);
            // The store's heap blocks are freed through the recorder (free).
            pio_frame_alloc = ::malloc;
            const long batch = pio_batch_elems();
            const uint32_t frames = 4u * (uint32_t)(depth + 2) + 1024u;

            capture_call(0, (uint32_t)depth + 1);
            ASSERT_TRUE(wait_rec([](pool_recorder &p) { return p.in_gate; })) << "no frame reached the worker";
            capture_call((uint32_t)depth + 1, frames);
            const long dropped = dl_io_get_app_drop_num(0);
            open_gate();
            // An idle element queues behind the frames: once it has run,
            // every frame that went in has been called back.
            __pcap_nodify_work_thread(PKT_OP_IDLE);
            ASSERT_TRUE(wait_event("idle:0"));

            std::lock_guard<std::mutex> g(rec().m);
            const long delivered = (long)rec().delivered.size();
            EXPECT_LE(delivered, depth + 2 + batch) << "batch " << batch;
            EXPECT_GE(delivered, depth + 1);
            EXPECT_EQ(delivered + dropped, (long)frames) << delivered << " delivered, " << dropped << " dropped";
            EXPECT_EQ(dl_io_get_app_drop_num(0), dropped) << "drops counted after the capture calls";
            // What went in, in order and once each.
            long last = -1;
            for (const delivery &d : rec().delivered) {
                uint32_t seq;
                memcpy(&seq, d.bytes.data() + d.bytes.size() - 4, 4);
                if ((long)seq <= last) {
                    ADD_FAILURE() << "frame " << seq << " called back after frame " << last;
                    break;
                }
                last = (long)seq;
            }
        });
        expect_clean_child(r);
    }
}
