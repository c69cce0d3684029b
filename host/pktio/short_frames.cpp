// SPDX-License-Identifier: BSD-3-Clause
#include "short_frames.h"
#include "pio_limits.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace {

struct counter {
    std::vector<pcap_t *> handles;
    std::atomic<bool> stop{false};
    std::thread reader;
    long long frames = 0; // the reader's, until it is joined
};

counter *g_counter = nullptr;

void count_one(u_char *user, const struct pcap_pkthdr *, const u_char *)
{
    ++*reinterpret_cast<long long *>(user);
}

void drain(counter &c)
{
    for (pcap_t *h : c.handles)
        while (pcap_dispatch(h, -1, count_one, reinterpret_cast<u_char *>(&c.frames)) > 0) {
        }
}

void read_until_stopped(counter *c)
{
    std::vector<pollfd> fds;
    for (pcap_t *h : c->handles)
        fds.push_back({pcap_get_selectable_fd(h), POLLIN, 0});
    while (!c->stop.load(std::memory_order_relaxed)) {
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

bool short_frames_start(const std::vector<std::string> &devices, const std::string &filter)
{
    // The back end skips what it captured with 14 bytes or less; with its
    // snapshot of 16384 bytes or more that is a frame of that wire length.
    const std::string len = "len <= " + std::to_string(PIO_ETH_HDR_LEN);
    const std::string expr = filter.empty() ? len : "(" + filter + ") and " + len;
    auto *c = new counter;
    for (const auto &d : devices) {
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

long long short_frames_stop()
{
    counter *c = g_counter;
    if (c == nullptr)
        return -1;
    g_counter = nullptr;
    c->stop.store(true, std::memory_order_relaxed);
    c->reader.join();
    drain(*c);
    const long long n = c->frames;
    for (pcap_t *h : c->handles)
        pcap_close(h);
    delete c;
    return n;
}
