// SPDX-License-Identifier: BSD-3-Clause
// pktio send: a capture file onto a veth device in a private namespace,
// judged on the peer; and the refusals a user can act on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "netns.h"
#include "tcp_frames.h"
#include "veth_capture.h"

using namespace pio_test;

namespace {

const std::string PKTIO = PIO_BINARY_DIR "/pktio";
const std::string GSO_CAPTURE = PIO_SHARED_DIR "/captures/tcpdump-gso-ipv4.pcap";

struct run_result {
    int status;
    std::string out;
};

// Runs a shell command (in the caller's network namespace) and collects the
// stream that redirect leaves on its stdout.
run_result run(const std::string &cmd)
{
    run_result r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(PktioSend, GsoCaptureArrivesAsSixSegments)
{
    if (access(GSO_CAPTURE.c_str(), R_OK) != 0)
        GTEST_SKIP() << GSO_CAPTURE << " is missing (a clone without ../shared)";
    std::string why;
    if (!enter_private_netns(why))
        GTEST_SKIP() << why;
    const std::string a = dev_stem("pks") + "a", b = dev_stem("pks") + "b";
    ASSERT_TRUE(make_veth(a, b));

    for (int loops : {1, 3}) {
        SCOPED_TRACE("loops " + std::to_string(loops));
        device_capture cap(b);
        ASSERT_GE(cap.fd, 0);
        auto r = run(PKTIO + " send --json --loop " + std::to_string(loops) + " " + a + " " + GSO_CAPTURE);
        ASSERT_EQ(r.status, 0) << r.out;
        auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["totals"]["frames"], loops);
        EXPECT_EQ(doc["totals"]["segments"], 6 * loops);
        EXPECT_EQ(doc["totals"]["bytes"], 7306 * loops);
        EXPECT_EQ(doc["totals"]["failures"], 0);

        std::vector<std::vector<uint8_t>> segs;
        for (auto &f : cap.drain())
            if (f.size() >= 54 && get16(&f[12]) == 0x0800 && f[14 + 9] == 6)
                segs.push_back(f);
        ASSERT_EQ(segs.size(), (size_t)(6 * loops));
        // The frame: 20-byte IP and 32-byte TCP headers, 7240 payload bytes.
        const size_t hdr = 14 + 20 + 32;
        uint32_t first = get32(&segs[0][14 + 20 + 4]);
        for (size_t k = 0; k < segs.size(); k++) {
            const auto &s = segs[k];
            EXPECT_LE(s.size(), 1514u);
            EXPECT_EQ(s.size(), k % 6 == 5 ? hdr + 240 : hdr + 1400) << k;
            EXPECT_EQ(get32(&s[14 + 20 + 4]), first + (uint32_t)(k % 6) * 1400) << k;
        }
        char path[] = "/tmp/pio_pktsend_XXXXXX";
        close(mkstemp(path));
        ASSERT_TRUE(write_pcap(path, segs));
        EXPECT_EQ(tshark_checksum_status(path), std::vector<std::string>(segs.size(), "1\t1"));
        unlink(path);
    }

    // The table for people says the same.
    auto r = run(PKTIO + " send " + a + " " + GSO_CAPTURE);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("segments   6\n"), std::string::npos) << r.out;

    // pcapng; 7 of its 12 TSO frames record an IP total length of 0 and are
    // cut by the length of the frame: 10 give 2 segments and 2 give 3.
    r = run(PKTIO + " send --json " + a + " " PIO_SHARED_DIR "/captures/zeek-kerberos_tso.pcapng");
    ASSERT_EQ(r.status, 0) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["totals"]["frames"], 314);
    EXPECT_EQ(doc["totals"]["failures"], 0);
    EXPECT_EQ(doc["totals"]["without_payload"], 0);
    EXPECT_EQ(doc["totals"]["segments"], 314 - 12 + 10 * 2 + 2 * 3);
}

TEST(PktioSend, RefusalsSayWhatToDo)
{
    // A capture of one frame that anyone may read, for the refusals that
    // come after the file has been read.
    char capture[] = "/tmp/pio_pktsend_XXXXXX";
    close(mkstemp(capture));
    ASSERT_TRUE(write_pcap(capture, {std::vector<uint8_t>(60, 0x11)}));
    chmod(capture, 0644);
    const std::string readable = capture;
    const struct {
        const char *what;
        std::string cmd;
        const char *says;
        bool needs_root;
    } cases[] = {
        {"missing file", PKTIO + " send lo /nonexistent/x.pcap", "cannot read capture file /nonexistent/x.pcap: No such file", false},
        {"not a capture", PKTIO + " send lo " PIO_SOURCE_DIR "/CMakeLists.txt", "cannot read capture file " PIO_SOURCE_DIR "/CMakeLists.txt: unknown file format", false},
        {"missing device", PKTIO + " send nodev0x " + readable, "nodev0x: no such network device", false},
        {"no capability", "setpriv --reuid=65534 --regid=65534 --clear-groups " + PKTIO + " send lo " + readable,
         "setcap cap_net_raw+ep", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !is_root())
            continue;
        auto r = run(c.cmd + " 2>&1 >/dev/null");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    unlink(capture);
}

} // namespace
