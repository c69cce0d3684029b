// SPDX-License-Identifier: BSD-3-Clause
// The host's checksum routine, judged by tshark's own checksum validation.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "packet_io_services.h"

namespace {

// Builds random TCP frames, has sendpacket_do_checksum fill in both checksums, and lets tshark or
// a known header decide whether they are right. tcp_frame fixes only the fields that make a frame
// parse, so the checksum fields hold random bytes beforehand and the routine must not count them.
// Option words lengthen the headers: two IP words give 28 bytes and a first byte of 0x47, three
// TCP words give 32 bytes and an offset byte of 0x80. The TCP call takes the segment length, the
// IP call the header length.
std::vector<uint8_t> tcp_frame(std::mt19937 &rng, int ip_opt_words, int tcp_opt_words, int payload)
{
    int ihl = 20 + 4 * ip_opt_words, thl = 20 + 4 * tcp_opt_words;
    std::vector<uint8_t> f(14 + ihl + thl + payload);
    for (auto &b : f)
        b = (uint8_t)rng();
    f[12] = 0x08, f[13] = 0x00;
    uint8_t *ip = f.data() + 14;
    ip[0] = (uint8_t)(0x40 | (ihl / 4));
    int total = ihl + thl + payload;
    ip[2] = (uint8_t)(total >> 8), ip[3] = (uint8_t)total;
    ip[6] = 0x40, ip[7] = 0; // DF, no fragment
    ip[9] = 6;
    for (int i = 20; i < ihl; i++)
        ip[i] = 1; // NOP options
    uint8_t *tcp = ip + ihl;
    tcp[12] = (uint8_t)((thl / 4) << 4);
    for (int i = 20; i < thl; i++)
        tcp[i] = 1;
    EXPECT_EQ(sendpacket_do_checksum(ip, 6, thl + payload), 0);
    EXPECT_EQ(sendpacket_do_checksum(ip, 0, ihl), 0);
    return f;
}

TEST(Checksum, TsharkAgrees)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
    std::mt19937 rng(7);
    char path[] = "/tmp/pio_csum_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, path);
    ASSERT_NE(d, nullptr);
    int frames = 0;
    // Eight payloads, two IP and two TCP option sizes make 32 frames. Odd payloads leave a last
    // byte without a partner in the 16-bit sum.
    for (int payload : {0, 1, 2, 3, 100, 1399, 1400, 1401})
        for (int ipo : {0, 2})
            for (int tco : {0, 3}) {
                auto f = tcp_frame(rng, ipo, tco, payload);
                pcap_pkthdr h{};
                h.caplen = h.len = (bpf_u_int32)f.size();
                pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
                frames++;
            }
    // One frame with a broken TCP checksum, so that the judge is seen to judge.
    auto bad = tcp_frame(rng, 0, 0, 10);
    // Byte 50 is the high byte of the TCP checksum (14 Ethernet, 20 IP, offset 16), so the IP
    // checksum stays good.
    bad[14 + 20 + 16] ^= 0x01;
    pcap_pkthdr h{};
    h.caplen = h.len = (bpf_u_int32)bad.size();
    pcap_dump(reinterpret_cast<u_char *>(d), &h, bad.data());
    // Closing flushes the dump; tshark must not open the file before that.
    pcap_dump_close(d);
    pcap_close(dead);

    std::string cmd = std::string("tshark -n -r ") + path +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                      " -T fields -e ip.checksum.status -e tcp.checksum.status 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128];
    // tshark's checksum status: 1 good, 0 bad.
    int good = 0, rows = 0, last_tcp = -1;
    while (fgets(line, sizeof line, p)) {
        rows++;
        // With -1 as the start value, a field that tshark leaves out counts as neither good nor
        // bad.
        int ip_status = -1, tcp_status = -1;
        sscanf(line, "%d\t%d", &ip_status, &tcp_status);
        last_tcp = tcp_status;
        // Row 33 is the broken frame: its status is already in last_tcp, and it must not reach the
        // check for good frames.
        if (rows > frames)
            break;
        if (ip_status == 1 && tcp_status == 1)
            good++;
        else
            ADD_FAILURE() << "frame " << rows << ": " << line;
    }
    pclose(p);
    unlink(path);
    EXPECT_EQ(rows, frames + 1);
    EXPECT_EQ(good, frames);
    EXPECT_EQ(last_tcp, 0) << "the broken frame must read as bad";
}

TEST(Checksum, KnownIpv4HeaderAndOtherProtocols)
{
    // The classic example header; its checksum is 0xb861.
    uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0xaa, 0xaa, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The 0xaaaa in the checksum field must not count: the other words add up to 0x2479c, which
    // folds to 0x479e, whose complement is 0xb861.
    EXPECT_EQ(sendpacket_do_checksum(ip, 0, 20), 0);
    EXPECT_EQ(ip[10], 0xb8);
    EXPECT_EQ(ip[11], 0x61);
    EXPECT_EQ(sendpacket_do_checksum(ip, 17, 20), -1);
    EXPECT_EQ(sendpacket_do_checksum(nullptr, 0, 20), -1);
}

} // namespace
