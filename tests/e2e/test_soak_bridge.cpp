// SPDX-License-Identifier: BSD-3-Clause
// Soak: an in-line bridge (topology 4114 on two veth pairs in a private
// namespace) under a load that its callback cannot serve, for 20 seconds.
// The process must keep running; every frame that reached the up device
// must be delivered or counted as dropped (by the back end's queue or by the
// capture library); every delivered frame must be forwarded (or its send
// fail, counted); and once the load stops, a load within the bridge's means
// must be forwarded whole again.
//
//   tcpreplay -> [in] == [up] bridge [down] == [out] (counted by the kernel)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "live_host.h"
#include "netns.h"

namespace {

using namespace pio_test;

constexpr int OVERLOAD_S = 20;
constexpr int CALLBACK_US = 20; // about 50000 frames a second for the one worker
constexpr int CALM_PPS = 2000, CALM_FRAMES = 4000;

struct snapshot {
    long in_rx, out_rx, down_tx_dropped, delivered, fwd_ok, fwd_failed, app_drop, lib_drop;
};

TEST(SoakBridge, OverloadDropsAndCountsThenForwardsAgainAtFullRate)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    g_live = make_shared_counters();
    ASSERT_NE(g_live, nullptr);
    g_live->callback_us = CALLBACK_US;
    temp_dir dir;
    const std::string cap = dir.file("load.pcap");
    ASSERT_EQ(system((std::string(PIO_GENCAP) + " " + cap + " 20000 --pairs 64 --size 64 --mix plain >/dev/null").c_str()),
              0);
    const std::string stem = dev_stem("sb");
    const std::string in = stem + "in", up = stem + "up", down = stem + "dn", out = stem + "out";
    ASSERT_TRUE(make_veth(in, up));
    ASSERT_TRUE(make_veth(down, out));

    live_setup s;
    s.topology = TOPOLOGY_SERIAL_TWO_DEV;
    s.up = up;
    s.down = down;
    s.queue = 1024;
    const std::string log = dir.file("host.out");
    pid_t pid = start_live_host(s, log);
    ASSERT_GT(pid, 0);
    // Two 128 MB rings to allocate on a machine that may be busy: up to 10 s.
    for (int i = 0; i < 1000 && !g_live->ready.load(); i++)
        usleep(10000);
    ASSERT_TRUE(g_live->ready.load()) << slurp(log);
    usleep(200000); // the capture threads open their loops

    auto take = [&] {
        return snapshot{(long)read_counters(up).rx_packets, (long)read_counters(out).rx_packets,
                        (long)read_counters(down).tx_dropped,
                        g_live->delivered.load(), g_live->fwd_ok.load(), g_live->fwd_failed.load(),
                        g_live->app_drop.load(), g_live->lib_drop.load()};
    };
    // Lets the worker finish its queue and the host's drop counters catch up:
    // a library sample is taken on the next frame after a request, so one
    // frame goes through after the request.
    auto settle = [&] {
        sleep(1);
        sh("tcpreplay -q --limit=1 -i " + in + " " + cap);
        usleep(300000);
        sh("tcpreplay -q --limit=1 -i " + in + " " + cap);
        sleep(1);
        return take();
    };
    const snapshot s0 = take();

    sh("tcpreplay -q --topspeed --loop=0 --duration=" + std::to_string(OVERLOAD_S) + " -i " + in + " " + cap);
    ASSERT_TRUE(still_running(pid)) << slurp(log);
    const snapshot s1 = settle();

    const long in1 = s1.in_rx - s0.in_rx, delivered1 = s1.delivered - s0.delivered;
    const long dropped1 = (s1.app_drop - s0.app_drop) + (s1.lib_drop - s0.lib_drop);
    printf("overload %d s: %ld frames in, %ld delivered, %ld dropped on the queue, %ld by the capture library, "
           "%ld forwarded, %ld forward sends failed, %ld arrived, %ld dropped by the down device\n",
           OVERLOAD_S, in1, delivered1, s1.app_drop - s0.app_drop, s1.lib_drop - s0.lib_drop,
           s1.fwd_ok - s0.fwd_ok, s1.fwd_failed - s0.fwd_failed, s1.out_rx - s0.out_rx,
           s1.down_tx_dropped - s0.down_tx_dropped);
    EXPECT_GT(dropped1, 0) << "the load did not exceed what the callback serves";
    EXPECT_EQ(in1, delivered1 + dropped1) << "frames neither delivered nor counted as dropped";
    EXPECT_EQ(delivered1, (s1.fwd_ok - s0.fwd_ok) + (s1.fwd_failed - s0.fwd_failed));
    EXPECT_EQ(s1.fwd_ok - s0.fwd_ok, (s1.out_rx - s0.out_rx) + (s1.down_tx_dropped - s0.down_tx_dropped));

    // A load the bridge can serve: every frame forwarded, none dropped.
    sh("tcpreplay -q --pps=" + std::to_string(CALM_PPS) + " --limit=" + std::to_string(CALM_FRAMES) + " -i " + in +
       " " + cap);
    ASSERT_TRUE(still_running(pid)) << slurp(log);
    const snapshot s2 = settle();
    const long in2 = s2.in_rx - s1.in_rx;
    printf("after the load, %d frames at %d/s: %ld in, %ld delivered, %ld arrived, %ld dropped\n", CALM_FRAMES,
           CALM_PPS, in2, s2.delivered - s1.delivered, s2.out_rx - s1.out_rx,
           (s2.app_drop - s1.app_drop) + (s2.lib_drop - s1.lib_drop));
    EXPECT_EQ(in2, CALM_FRAMES + 2);
    EXPECT_EQ(s2.delivered - s1.delivered, in2);
    EXPECT_EQ(s2.out_rx - s1.out_rx, in2);
    EXPECT_EQ(s2.app_drop - s1.app_drop, 0);
    EXPECT_EQ(s2.lib_drop - s1.lib_drop, 0);

    EXPECT_TRUE(still_running(pid)) << slurp(log);
    stop(pid);
}

} // namespace
