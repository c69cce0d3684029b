// SPDX-License-Identifier: BSD-3-Clause
// A small host for the capture-file fuzz target: replays "dumpfile" in its
// working directory through two workers with a short queue, reads every byte
// of every frame, and prints how many frames it received however the run
// ends ("DELIVERED n"): from the exit callback (status 0), or on the way out
// of a capture error or a refused start-up (status 1).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "pcap_module.h"

namespace {

std::atomic<long> g_delivered{0};
std::atomic<unsigned> g_sum{0};

int on_packet(const raw_pkt_t *pkt, unsigned char, int)
{
    const auto *p = static_cast<const unsigned char *>(pkt->raw_pkt_data);
    unsigned s = 0;
    for (int i = 0; i < pkt->raw_pkt_len; i++)
        s += p[i];
    g_sum.fetch_add(s, std::memory_order_relaxed);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void report() { printf("DELIVERED %ld\n", g_delivered.load()); fflush(stdout); }

void on_end()
{
    report();
    _exit(0);
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    atexit(report);
    dl_io_set_cap_mode(CAP_MODEL_PCAP_DUMPFILE);
    dl_io_set_work_thread_num(2);
    dl_io_set_cap_buf_queue(3);
    dl_io_register_cb(on_packet);
    dl_io_register_exit_cb(on_end);
    if (dl_io_init(0, nullptr) != 0)
        return 1;
    dl_io_run();
    return 2; // dl_io_run never gives the thread back after a good start
}
