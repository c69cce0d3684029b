// SPDX-License-Identifier: BSD-3-Clause
// Live capture on a veth device that goes away under it: the capture error
// must end the process with libpcap's text ("pcap err, ...") and status 1,
// whichever capture call the capture thread uses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "live_host.h"
#include "netns.h"

namespace {

using namespace pio_test;

TEST(LiveFaults, DeviceDeletedDuringCaptureEndsTheProcess)
{
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    g_live = make_shared_counters();
    ASSERT_NE(g_live, nullptr);
    temp_dir dir;
    const std::string cap = dir.file("few.pcap");
    ASSERT_EQ(system((std::string(PIO_GENCAP) + " " + cap + " 20 --pairs 4 --size 64 --mix plain >/dev/null").c_str()),
              0);

    struct fault_case {
        const char *what;
        int polling; // g_PollingFunNum: 0 pcap_loop, 1 pcap_dispatch non-blocking
    } cases[] = {
        {"blocking pcap_loop", 0},
        {"non-blocking pcap_dispatch", 1},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = dev_stem("lf") + std::to_string(n++);
        const std::string in = stem + "i", up = stem + "u";
        ASSERT_TRUE(make_veth(in, up));
        g_live->delivered = 0;
        g_live->ready = 0;
        live_setup s;
        s.up = up;
        s.polling = c.polling;
        const std::string out = dir.file(stem + ".out");
        pid_t pid = start_live_host(s, out);
        ASSERT_GT(pid, 0);
        // Capturing: frames sent into the peer reach the callback.
        for (int i = 0; i < 100 && g_live->delivered.load() == 0; i++) {
            if (g_live->ready.load())
                sh("tcpreplay -q -i " + in + " " + cap);
            usleep(50000);
        }
        ASSERT_GT(g_live->delivered.load(), 0) << slurp(out);
        ASSERT_EQ(sh("ip link del " + in), 0); // takes the peer with it
        int status = wait_exit(pid, 10);
        if (status == -1)
            stop(pid);
        EXPECT_EQ(status, 1) << slurp(out);
        const std::string text = slurp(out);
        const auto at = text.find("pcap err, ");
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            printf("%s: %s", c.what, text.substr(at, text.find('\n', at) - at + 1).c_str());
    }
}

} // namespace
