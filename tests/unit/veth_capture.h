// SPDX-License-Identifier: BSD-3-Clause
// What arrives on one device: a packet socket bound to it, and a capture
// file of the frames for tshark to judge. For tests inside a private
// network namespace.
#ifndef TESTS_VETH_CAPTURE_H
#define TESTS_VETH_CAPTURE_H

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netns.h"

namespace pio_test {

struct device_capture {
    int fd = -1;
    explicit device_capture(const std::string &dev)
    {
        // Segments must arrive as sent, not merged again by the receiver.
        sh("ethtool -K " + dev + " gro off");
        fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (fd < 0)
            return;
        int rcvbuf = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = (int)if_nametoindex(dev.c_str());
        if (ll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&ll, sizeof ll) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~device_capture()
    {
        if (fd >= 0)
            close(fd);
    }
    // Frames received until the device has been quiet for quiet_ms.
    std::vector<std::vector<uint8_t>> drain(int quiet_ms = 300)
    {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> buf(70000);
        struct pollfd p = {fd, POLLIN, 0};
        while (fd >= 0 && poll(&p, 1, quiet_ms) > 0) {
            struct sockaddr_ll from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, (struct sockaddr *)&from, &fl);
            if (n < 0)
                break;
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            frames.emplace_back(buf.begin(), buf.begin() + n);
        }
        return frames;
    }
};

// Writes frames to a capture file that tshark can read.
inline bool write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &frames)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dump = pcap_dump_open(dead, path.c_str());
    if (dump == nullptr) {
        pcap_close(dead);
        return false;
    }
    for (const auto &f : frames) {
        struct pcap_pkthdr h = {};
        h.caplen = h.len = (bpf_u_int32)f.size();
        pcap_dump(reinterpret_cast<u_char *>(dump), &h, f.data());
    }
    pcap_dump_close(dump);
    pcap_close(dead);
    return true;
}

// tshark's verdict on each frame's IPv4 and TCP checksums: "1\t1" is good
// for both (0 bad, 2 unverified).
inline std::vector<std::string> tshark_checksum_status(const std::string &path)
{
    std::string cmd = "tshark -r " + path +
                      " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields"
                      " -e ip.checksum.status -e tcp.checksum.status 2>/dev/null";
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[128];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

} // namespace pio_test

#endif
