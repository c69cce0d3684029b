// SPDX-License-Identifier: BSD-3-Clause
// Nanoseconds per frame of the flow dispatcher, over a few thousand distinct
// frames of each kind cycled so that the branch predictor sees real variety.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "pcap_module.h"

namespace {

constexpr int FRAMES = 4096;
constexpr size_t FRAME_LEN = 128;

enum kind { IPV4, IPV4_VLAN, IPV6, NON_IP };

// FRAMES frames of one kind, FRAME_LEN bytes each, back to back.
std::vector<uint8_t> make_frames(kind k)
{
    std::vector<uint8_t> all(FRAMES * FRAME_LEN, 0);
    for (int i = 0; i < FRAMES; i++) {
        uint8_t *f = &all[i * FRAME_LEN];
        size_t l3 = 14;
        uint16_t type = k == IPV6 ? 0x86dd : k == NON_IP ? 0x0806 : 0x0800;
        if (k == IPV4_VLAN) {
            f[12] = 0x81;
            f[13] = 0x00;
            f[15] = (uint8_t)i;
            l3 = 18;
        }
        f[l3 - 2] = (uint8_t)(type >> 8);
        f[l3 - 1] = (uint8_t)type;
        uint8_t *ip = f + l3;
        if (k == IPV6) {
            ip[0] = 0x60;
            ip[8] = 0xfe;
            ip[9] = 0x80;
            ip[22] = (uint8_t)(i >> 8);
            ip[23] = (uint8_t)i;
            ip[24] = 0xfd;
            ip[39] = (uint8_t)(i * 7);
        } else {
            ip[0] = 0x45;
            ip[12] = 10;
            ip[14] = (uint8_t)(i >> 8);
            ip[15] = (uint8_t)i;
            ip[16] = 192;
            ip[17] = 168;
            ip[19] = (uint8_t)(i * 7);
            if (i & 1) // half the frames are replies
                for (int b = 0; b < 4; b++) {
                    uint8_t t = ip[12 + b];
                    ip[12 + b] = ip[16 + b];
                    ip[16 + b] = t;
                }
        }
    }
    return all;
}

void bm_dispatch(benchmark::State &state)
{
    std::vector<uint8_t> frames = make_frames((kind)state.range(0));
    dl_io_set_work_thread_num(16);
    dispatch_thread_rnd_num = 0x2545f491;
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(__pcap_dispatch_thread(&frames[i * FRAME_LEN], FRAME_LEN));
        i = (i + 1) & (FRAMES - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(bm_dispatch)->Arg(IPV4)->ArgName("ipv4");
BENCHMARK(bm_dispatch)->Arg(IPV4_VLAN)->ArgName("ipv4_vlan");
BENCHMARK(bm_dispatch)->Arg(IPV6)->ArgName("ipv6");
BENCHMARK(bm_dispatch)->Arg(NON_IP)->ArgName("non_ip");

BENCHMARK_MAIN();
