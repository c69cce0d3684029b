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
//
// What is judged is what the kernel handed to the bridge and what came out,
// never what a sender meant to send or how fast a loaded machine runs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "live_host.h"
#include "netns.h"

namespace {

using namespace pio_test;

constexpr int OVERLOAD_S = 20;
// During the overload the one worker serves about 5000 frames a second, a
// small part of what tcpreplay sends at top speed even on a busy machine, so
// the queue overruns whatever the machine's load; afterwards it serves
// 50000 a second.
constexpr int OVERLOAD_CALLBACK_US = 200, CALLBACK_US = 20;
constexpr int QUEUE = 1024;
// The load after the overload: fewer frames than the queue holds, so that
// none may be dropped even if the bridge gets no CPU for as long as they
// take to send.
constexpr int CALM_PPS = 2000, CALM_FRAMES = QUEUE / 2;

struct snapshot {
    long in_rx, out_rx, down_tx_dropped, delivered, fwd_ok, fwd_failed, app_drop, lib_drop;
    snapshot operator-(const snapshot &o) const
    {
        return {in_rx - o.in_rx,         out_rx - o.out_rx,       down_tx_dropped - o.down_tx_dropped,
                delivered - o.delivered, fwd_ok - o.fwd_ok,       fwd_failed - o.fwd_failed,
                app_drop - o.app_drop,   lib_drop - o.lib_drop};
    }
    long dropped() const { return app_drop + lib_drop; }
    // Every frame that reached the up device delivered or counted as
    // dropped, every delivered one forwarded or its send failed, and every
    // forward at the far end or dropped by the kernel on the way (a send the
    // kernel refuses fails, and counts as a transmit drop too).
    bool balanced() const
    {
        return in_rx == delivered + dropped() && delivered == fwd_ok + fwd_failed && out_rx <= fwd_ok &&
               fwd_ok <= out_rx + down_tx_dropped;
    }
};

TEST(SoakBridge, OverloadDropsAndCountsThenForwardsAgainAtFullRate)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    g_live = make_shared_counters();
    ASSERT_NE(g_live, nullptr);
    g_live->callback_us = OVERLOAD_CALLBACK_US;
    temp_dir dir;
    const std::string cap = dir.file("load.pcap");
    ASSERT_EQ(system((std::string(PIO_GENCAP) + " " + cap + " 20000 --pairs 64 --size 64 --mix plain >/dev/null").c_str()),
              0);
    const std::string stem = dev_stem("sb");
    const std::string in = stem + "in", up = stem + "up", down = stem + "dn", out = stem + "out";
    ASSERT_TRUE(make_veth(in, up));
    ASSERT_TRUE(make_veth(down, out));
    const int probe_fd = packet_socket(in);
    ASSERT_GE(probe_fd, 0);

    live_setup s;
    s.topology = TOPOLOGY_SERIAL_TWO_DEV;
    s.up = up;
    s.down = down;
    s.queue = QUEUE;
    const std::string log = dir.file("host.out");
    pid_t pid = start_live_host(s, log);
    ASSERT_GT(pid, 0);
    // Two 128 MB rings to allocate on a machine that may be busy: up to 10 s.
    for (int i = 0; i < 1000 && !g_live->ready.load(); i++)
        usleep(10000);
    ASSERT_TRUE(g_live->ready.load()) << slurp(log);

    auto take = [&] {
        return snapshot{(long)read_counters(up).rx_packets, (long)read_counters(out).rx_packets,
                        (long)read_counters(down).tx_dropped,
                        g_live->delivered.load(), g_live->fwd_ok.load(), g_live->fwd_failed.load(),
                        g_live->app_drop.load(), g_live->lib_drop.load()};
    };
    // Waits until the worker has finished its queue and the host's drop
    // counters have caught up, that is until the books since `from` balance
    // (or 60 s passed: then they show what is missing). A library sample is
    // taken on the next frame after a request, which the host makes every
    // 20 ms: a probe frame every 100 ms brings it.
    uint32_t probe = 0;
    auto settle = [&](const snapshot &from) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        snapshot now = take();
        do {
            EXPECT_TRUE(send_frame(probe_fd, live_frame(probe++, 64, 1, 2)));
            usleep(100000);
            now = take();
        } while (!(now - from).balanced() && std::chrono::steady_clock::now() < end);
        return now;
    };
    const snapshot s0 = take();

    sh("tcpreplay -q --topspeed --loop=0 --duration=" + std::to_string(OVERLOAD_S) + " -i " + in + " " + cap);
    ASSERT_TRUE(still_running(pid)) << slurp(log);
    const snapshot s1 = settle(s0), o = s1 - s0;
    printf("overload %d s: %ld frames in, %ld delivered, %ld dropped on the queue, %ld by the capture library, "
           "%ld forwarded, %ld forward sends failed, %ld arrived, %ld dropped by the down device\n",
           OVERLOAD_S, o.in_rx, o.delivered, o.app_drop, o.lib_drop, o.fwd_ok, o.fwd_failed, o.out_rx,
           o.down_tx_dropped);
    EXPECT_GT(o.dropped(), 0) << "the load did not exceed what the callback serves";
    EXPECT_EQ(o.in_rx, o.delivered + o.dropped()) << "frames neither delivered nor counted as dropped";
    EXPECT_EQ(o.delivered, o.fwd_ok + o.fwd_failed);
    EXPECT_LE(o.out_rx, o.fwd_ok) << "more frames downstream than the bridge forwarded";
    EXPECT_LE(o.fwd_ok, o.out_rx + o.down_tx_dropped) << "forwards that never left";

    // A load the bridge can serve: every frame forwarded, none dropped.
    g_live->callback_us = CALLBACK_US;
    sh("tcpreplay -q --pps=" + std::to_string(CALM_PPS) + " --limit=" + std::to_string(CALM_FRAMES) + " -i " + in +
       " " + cap);
    ASSERT_TRUE(still_running(pid)) << slurp(log);
    const snapshot s2 = settle(s1), c = s2 - s1;
    printf("after the load, %d frames at %d/s: %ld in, %ld delivered, %ld arrived, %ld dropped\n", CALM_FRAMES,
           CALM_PPS, c.in_rx, c.delivered, c.out_rx, c.dropped());
    EXPECT_GE(c.in_rx, CALM_FRAMES) << "the load did not reach the bridge";
    EXPECT_EQ(c.delivered, c.in_rx);
    EXPECT_EQ(c.app_drop, 0);
    EXPECT_EQ(c.lib_drop, 0);
    EXPECT_LE(c.fwd_failed, c.down_tx_dropped) << "forward sends failed that the kernel did not refuse";
    EXPECT_EQ(c.fwd_ok + c.fwd_failed, c.in_rx);
    EXPECT_LE(c.out_rx, c.fwd_ok);
    EXPECT_LE(c.fwd_ok, c.out_rx + c.down_tx_dropped);

    EXPECT_TRUE(still_running(pid)) << slurp(log);
    stop(pid);
}

} // namespace
