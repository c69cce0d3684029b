// SPDX-License-Identifier: BSD-3-Clause
// Frames on real devices for the live tests: numbered test frames, packet
// sockets that send into a device or listen on it, and the kernel's own
// interface counters. Use inside a private network namespace (netns.h).
#ifndef TESTS_LIVE_DEVICES_H
#define TESTS_LIVE_DEVICES_H

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pio_test {

using bytes = std::vector<uint8_t>;

constexpr uint32_t LIVE_MAGIC = 0x50494f4c; // "PIOL" in the payload of every test frame

// An IPv4/UDP frame 10.0.x.a -> 10.0.x.b with the index in the payload and
// a filling that depends on it, len bytes long (at least 60).
inline bytes live_frame(uint32_t idx, size_t len, uint8_t a, uint8_t b, uint16_t dport = 7000)
{
    if (len < 60)
        len = 60;
    bytes f(len, 0);
    uint8_t *p = f.data();
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0, b}, src[6] = {0x02, 0, 0, 0, 0, a};
    memcpy(p, dst, 6);
    memcpy(p + 6, src, 6);
    p[12] = 0x08, p[13] = 0x00;
    uint8_t *ip = p + 14;
    ip[0] = 0x45;
    uint16_t tot = htons((uint16_t)(len - 14));
    memcpy(ip + 2, &tot, 2);
    ip[8] = 64, ip[9] = 17;
    const uint8_t s[4] = {10, 0, 7, a}, d[4] = {10, 0, 7, b};
    memcpy(ip + 12, s, 4);
    memcpy(ip + 16, d, 4);
    uint8_t *udp = ip + 20;
    uint16_t sport = htons(40000), dp = htons(dport), ulen = htons((uint16_t)(len - 34));
    memcpy(udp, &sport, 2);
    memcpy(udp + 2, &dp, 2);
    memcpy(udp + 4, &ulen, 2);
    uint32_t m = htonl(LIVE_MAGIC), i = htonl(idx);
    memcpy(udp + 8, &m, 4);
    memcpy(udp + 12, &i, 4);
    for (size_t k = 58; k < len; k++)
        p[k] = (uint8_t)(idx * 31 + k);
    return f;
}

// The index of a test frame, or -1 for any other frame.
inline long live_index(const uint8_t *p, size_t len)
{
    if (len < 58 || p[12] != 0x08 || p[13] != 0x00 || p[23] != 17)
        return -1;
    uint32_t m, i;
    memcpy(&m, p + 42, 4);
    memcpy(&i, p + 46, 4);
    return ntohl(m) == LIVE_MAGIC ? (long)ntohl(i) : -1;
}

// A test frame, behind any VLAN tags and an MPLS label stack.
inline bool is_test_frame(const uint8_t *p, size_t len)
{
    bytes plain(p, p + len);
    while (plain.size() > 18 && ((plain[12] == 0x81 && plain[13] == 0x00) || (plain[12] == 0x88 && plain[13] == 0xa8)))
        plain.erase(plain.begin() + 12, plain.begin() + 16);
    if (plain.size() > 18 && plain[12] == 0x88 && plain[13] == 0x47) {
        bool bottom = false;
        while (!bottom && plain.size() > 18) {
            bottom = plain[16] & 1;
            plain.erase(plain.begin() + 14, plain.begin() + 18);
        }
        plain[12] = 0x08, plain[13] = 0x00;
    }
    return live_index(plain.data(), plain.size()) >= 0;
}

// A packet socket bound to dev: sends out of it, or sees what arrives.
inline int packet_socket(const std::string &dev, int rcvbuf = 0)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(dev.c_str());
    if (sll.sll_ifindex == 0 || bind(fd, (sockaddr *)&sll, sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends f whole, again after a refusal. A veth device hands a frame to its
// peer through the kernel's per-CPU backlog, which every namespace on the
// machine shares; when that is full the kernel refuses the frame (ENOBUFS)
// and counts it as a transmit drop of the sending device. refused, if given,
// counts those refusals, so that a test can take them off that counter.
inline bool send_frame(int fd, const bytes &f, uint64_t *refused = nullptr)
{
    for (;;) {
        ssize_t n = send(fd, f.data(), f.size(), 0);
        if (n == (ssize_t)f.size())
            return true;
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
            if (errno == ENOBUFS && refused != nullptr)
                ++*refused;
            usleep(50);
            continue;
        }
        return false;
    }
}

// Test frames that arrive on a listening socket (not those sent from it),
// until want have come or no frame came for quiet_ms.
inline std::vector<bytes> receive_frames(int fd, size_t want, int quiet_ms = 500)
{
    std::vector<bytes> got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            break;
        uint8_t buf[16384];
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING && live_index(buf, (size_t)n) >= 0)
            got.emplace_back(buf, buf + n);
    }
    return got;
}

// What the kernel handed to a device's packet sockets, seen by one of the
// test's own: the test frames that the device received and those that left
// through it. A capture socket on the same device is offered exactly the
// frames this one receives, so they, not what a sender meant to send, are
// what a capture must account for. lost() is what this socket itself
// dropped for want of room: a watch that lost frames cannot judge.
struct device_watch {
    int fd = -1;
    std::vector<bytes> in, out;
    uint64_t dropped = 0;

    explicit device_watch(const std::string &dev) : fd(packet_socket(dev, 64 << 20)) {}
    device_watch(const device_watch &) = delete;
    ~device_watch()
    {
        if (fd >= 0)
            close(fd);
    }
    // Reads what has come, until want_in frames in and want_out out are there
    // or none came for quiet_ms.
    void collect(size_t want_in, size_t want_out = 0, int quiet_ms = 1000)
    {
        while (fd >= 0 && (in.size() < want_in || out.size() < want_out)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            std::vector<uint8_t> buf(70000);
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr *)&from, &fl);
            if (n <= 0 || !is_test_frame(buf.data(), (size_t)n))
                continue;
            (from.sll_pkttype == PACKET_OUTGOING ? out : in).emplace_back(buf.begin(), buf.begin() + n);
        }
    }
    uint64_t lost()
    {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (fd >= 0 && getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
            dropped += st.tp_drops; // the kernel clears its figures on each read
        return dropped;
    }
};

// The kernel's counters of a device, as /sys/class/net/DEV/statistics has
// them. Read from /proc/net/dev, which follows the reader's network
// namespace (the /sys of a private namespace still shows the old one).
struct dev_counters {
    uint64_t rx_bytes = 0, rx_packets = 0, rx_dropped = 0, tx_bytes = 0, tx_packets = 0, tx_dropped = 0;
    bool found = false;
};

inline dev_counters read_counters(const std::string &dev)
{
    dev_counters c;
    std::ifstream in("/proc/net/dev");
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != dev)
            continue;
        std::istringstream f(line.substr(colon + 1));
        uint64_t v[16] = {};
        for (auto &x : v)
            f >> x;
        c.rx_bytes = v[0], c.rx_packets = v[1], c.rx_dropped = v[3];
        c.tx_bytes = v[8], c.tx_packets = v[9], c.tx_dropped = v[11];
        c.found = true;
    }
    return c;
}

// Waits until the counter that get reads reaches want, or timeout_ms passed.
template <class F> inline uint64_t wait_counter(F get, uint64_t want, int timeout_ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t v = get();
    while (v < want && std::chrono::steady_clock::now() < end) {
        usleep(10 * 1000);
        v = get();
    }
    return v;
}

} // namespace pio_test

#endif
