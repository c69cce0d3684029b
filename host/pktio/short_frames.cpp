// SPDX-License-Identifier: BSD-3-Clause
#include "short_frames.h"
#include "pio_limits.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

struct counter {
    std::vector<pcap_t *> handles;
    std::atomic<bool> stop{false};
    std::thread reader;
    long long frames = 0, longer = 0; // the reader's, until it is joined
    bool slots = false;                // some device counts frames longer than its slot
};

counter *g_counter = nullptr;

void count_one(u_char *user, const struct pcap_pkthdr *h, const u_char *)
{
    auto *c = reinterpret_cast<counter *>(user);
    ++(h->len <= 14 ? c->frames : c->longer);
}

void drain(counter &c)
{
    for (pcap_t *h : c.handles)
        while (pcap_dispatch(h, -1, count_one, reinterpret_cast<u_char *>(&c)) > 0) {
        }
}

void read_until_stopped(counter *c)
{
    std::vector<pollfd> fds;
    for (pcap_t *h : c->handles)
        fds.push_back({pcap_get_selectable_fd(h), POLLIN, 0});
    while (!c->stop.load(std::memory_order_relaxed)) {
        // On quiet devices the 50 ms timeout is what brings the loop back to the stop flag.
        if (poll(fds.data(), fds.size(), 50) > 0)
            drain(*c);
    }
}

pcap_t *open_counting(const std::string &dev, const std::string &expr)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *h = pcap_create(dev.c_str(), errbuf);
    if (h == nullptr)
        return nullptr;
    // As the back end opens it (promiscuous, inbound only), with room for
    // short frames only.
    pcap_set_snaplen(h, 64);
    pcap_set_promisc(h, 1);
    pcap_set_immediate_mode(h, 1);
    pcap_set_buffer_size(h, 1 << 20);
    struct bpf_program prog;
    // A positive result of pcap_activate is a warning and is accepted. The direction and the
    // filter need an activated handle, so the order matters.
    if (pcap_activate(h) < 0 || pcap_setdirection(h, PCAP_D_IN) != 0 ||
        pcap_compile(h, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        pcap_close(h);
        return nullptr;
    }
    const int r = pcap_setfilter(h, &prog);
    pcap_freecode(&prog);
    if (r != 0 || pcap_setnonblock(h, 1, errbuf) != 0) {
        pcap_close(h);
        return nullptr;
    }
    return h;
}

} // namespace

int inline_slot_bytes(const std::string &device)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (device.size() >= sizeof ifr.ifr_name)
        return 0;
    memcpy(ifr.ifr_name, device.c_str(), device.size());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int r = ioctl(fd, SIOCGIFMTU, &ifr);
    close(fd);
    // Ethernet header, two VLAN tags and the CRC.
    return r == 0 && ifr.ifr_mtu > 0 && ifr.ifr_mtu <= 262144 - 26 ? ifr.ifr_mtu + 26 : 0;
}

bool short_frames_start(const std::vector<std::string> &devices, const std::string &filter,
                        const std::vector<int> &slots)
{
    // The back end skips what it captured with 14 bytes or less; with its
    // snapshot of 16384 bytes or more that is a frame of that wire length.
    // In-line it counts a frame longer than its slot (the kernel cut it to
    // the slot) for itself.
    auto *c = new counter;
    for (size_t i = 0; i < devices.size(); i++) {
        const auto &d = devices[i];
        const int slot = i < slots.size() ? slots[i] : 0;
        const std::string shortest = "len <= " + std::to_string(PIO_ETH_HDR_LEN);
        std::string which = shortest;
        if (slot > 0) {
            which = "(" + shortest + " or len > " + std::to_string(slot) + ")";
            c->slots = true;
        }
        const std::string expr = filter.empty() ? which : "(" + filter + ") and " + which;
        pcap_t *h = open_counting(d, expr);
        if (h == nullptr) {
            for (pcap_t *o : c->handles)
                pcap_close(o);
            delete c;
            return false;
        }
        c->handles.push_back(h);
    }
    c->reader = std::thread(read_until_stopped, c);
    g_counter = c;
    return true;
}

short_frame_counts short_frames_stop()
{
    counter *c = g_counter;
    if (c == nullptr)
        return {};
    g_counter = nullptr;
    c->stop.store(true, std::memory_order_relaxed);
    c->reader.join();
    drain(*c);
    const short_frame_counts n = {c->frames, c->slots ? c->longer : -1};
    for (pcap_t *h : c->handles)
        pcap_close(h);
    delete c;
    return n;
}
