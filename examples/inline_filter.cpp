// SPDX-License-Identifier: BSD-3-Clause
// inline_filter: stands in line between two devices, drops every TCP or UDP
// frame to one destination port and forwards the rest out of the opposite
// device, for a number of seconds or until SIGINT/SIGTERM; then prints what
// it saw, dropped and forwarded.
//
//     inline_filter UP DOWN PORT SECONDS
//
// Built with the CMake package (examples/CMakeLists.txt), run as root.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "net/kova_net.h"
#include "packet_io.h"

namespace {

constexpr int WORKERS = 2;
constexpr uint8_t IPPROTO_TCP_NUM = 6, IPPROTO_UDP_NUM = 17;

struct alignas(64) worker_count {
    std::atomic<unsigned long> seen{0}, dropped{0};
};
worker_count counts[WORKERS];
unsigned drop_port;

// The destination port of a TCP or UDP frame over IPv4 or IPv6 (after any
// VLAN tags), or -1. Frames are outside input: every read stays inside the
// captured bytes.
int dst_port(const uint8_t *frame, int caplen)
{
    const uint8_t *end = frame + caplen;
    const uint8_t *l4 = nullptr;
    uint8_t proto = 0;
    if (auto *ip = static_cast<const uint8_t *>(KOVA_net_jump_to_layer_len(frame, caplen, ADDR_TYPE_MAC, __ADDR_TYPE_IP_PAIR_V4))) {
        if (end - ip < 20)
            return -1;
        proto = ip[9];
        l4 = ip + (ip[0] & 0x0f) * 4;
    } else if (auto *ip6 = static_cast<const uint8_t *>(KOVA_net_jump_to_layer_len(frame, caplen, ADDR_TYPE_MAC, __ADDR_TYPE_IP_PAIR_V6))) {
        if (end - ip6 < 40)
            return -1;
        proto = ip6[6]; // no extension headers are looked through
        l4 = ip6 + 40;
    }
    if (l4 == nullptr || (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM) || end - l4 < 4)
        return -1;
    return l4[2] << 8 | l4[3];
}

// On a worker: 1 forwards the frame out of the other device, 0 drops it.
int on_packet(const raw_pkt_t *pkt, unsigned char, int thread_num)
{
    worker_count &c = counts[thread_num];
    c.seen.fetch_add(1, std::memory_order_relaxed);
    if (dst_port(static_cast<const uint8_t *>(pkt->raw_pkt_data), pkt->raw_pkt_len) == (int)drop_port) {
        c.dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return 1;
}

// Waits for the time or a signal, reports, ends the process. A live run
// never ends by itself and dl_io_run keeps its thread, so this is the
// host's own thread.
void *report_when_done(void *arg)
{
    const long seconds = *static_cast<long *>(arg);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    timespec limit{seconds, 0};
    sigtimedwait(&stop, nullptr, &limit);

    unsigned long seen = 0, dropped = 0;
    long queue_drops = 0;
    for (int i = 0; i < WORKERS; i++) {
        seen += counts[i].seen.load(std::memory_order_relaxed);
        dropped += counts[i].dropped.load(std::memory_order_relaxed);
        queue_drops += dl_io_get_app_drop_num(i);
    }
    // libpcap's figure is sampled by the capture thread on request: ask, give
    // it a moment, then read the fresh figure.
    dl_io_get_lib_drop_num();
    usleep(300 * 1000);
    const long ring_drops = dl_io_get_lib_drop_num();
    printf("seen %lu, dropped by rule %lu, forwarded %lu, dropped on full queues %ld, dropped by libpcap %ld\n",
           seen, dropped, seen - dropped, queue_drops, ring_drops);
    fflush(stdout);
    // No exit-time destructors under the back end's threads; quick_exit has
    // them let go of their sockets at once first.
    quick_exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: inline_filter UP DOWN PORT SECONDS\n");
        return 2;
    }
    drop_port = (unsigned)atoi(argv[3]);
    long seconds = atol(argv[4]);
    if (dl_io_set_topology_mode(TOPOLOGY_SERIAL_TWO_DEV) != 0 || dl_io_set_capdev_serial(argv[1], argv[2]) != 0 ||
        dl_io_set_work_thread_num(WORKERS) != 0) {
        fprintf(stderr, "inline_filter: device names of at most 13 characters\n");
        return 2;
    }
    dl_io_register_cb(on_packet);

    // Every thread the back end creates inherits this mask: the signals are
    // taken only by the reporting thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (dl_io_init(0, nullptr) != 0) {
        fprintf(stderr, "inline_filter: the back end did not start (see above)\n");
        return 1;
    }
    pthread_t reporter;
    if (pthread_create(&reporter, nullptr, report_when_done, &seconds) != 0) {
        fprintf(stderr, "inline_filter: cannot start the reporting thread\n");
        return 1;
    }
    printf("in line between %s and %s, dropping destination port %u for %ld s\n", argv[1], argv[2], drop_port,
           seconds);
    fflush(stdout);
    dl_io_run(); // never returns
    return 1;
}
