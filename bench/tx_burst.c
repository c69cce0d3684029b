// SPDX-License-Identifier: BSD-3-Clause
// tx_burst: the cost of sending bursts of 64-byte frames into one device,
// the two ways a worker's burst could leave: one sendmmsg per burst through
// a packet socket bound to the device (what the back end does), or the
// kernel's transmit ring (PACKET_TX_RING, TPACKET_V2), the burst's frames
// written into its slots and one send() per burst. Frames are copied in
// either way (the worker's frames are elsewhere); with --vnet each frame
// carries a zero virtio-net header, as the back end's sends do.
//
//   tx_burst DEV mmsg|ring FRAMES BURST [--vnet]
//
// Prints: mode=<m> burst=<b> frames=<n> seconds=<s> cpu_ns_per_frame=<c> pps=<r>
// Needs root (CAP_NET_RAW).
#define _GNU_SOURCE
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { FRAME_LEN = 64, MAX_BURST = 256, VNET_LEN = 10 };
enum { RING_FRAME = 2048, RING_FRAMES = 4096 };

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_s(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           (double)u.ru_stime.tv_usec / 1e6;
}

static void make_frame(uint8_t *f, uint32_t i)
{
    memset(f, 0, FRAME_LEN);
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 2}, src[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = 0x88, f[13] = 0xb5; // local experimental EtherType
    memcpy(f + 14, &i, 4);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fputs("usage: tx_burst DEV mmsg|ring FRAMES BURST [--vnet]\n", stderr);
        return 2;
    }
    const char *dev = argv[1], *mode = argv[2];
    const long frames = atol(argv[3]);
    const int burst = atoi(argv[4]);
    const int vnet = argc > 5 && strcmp(argv[5], "--vnet") == 0;
    const int ring = strcmp(mode, "ring") == 0;
    if (frames <= 0 || burst < 1 || burst > MAX_BURST || (!ring && strcmp(mode, "mmsg") != 0)) {
        fputs("tx_burst: bad arguments\n", stderr);
        return 2;
    }
    const int ifindex = (int)if_nametoindex(dev);
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (ifindex == 0 || fd < 0) {
        perror("tx_burst: socket");
        return 1;
    }
    int one = 1;
    if (vnet && setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
        perror("tx_burst: PACKET_VNET_HDR");
        return 1;
    }
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex;
    if (bind(fd, (struct sockaddr *)&ll, sizeof ll) != 0) {
        perror("tx_burst: bind");
        return 1;
    }
    const int pad = vnet ? VNET_LEN : 0;
    uint8_t src[MAX_BURST][VNET_LEN + FRAME_LEN];
    for (int i = 0; i < burst; i++) {
        memset(src[i], 0, VNET_LEN);
        make_frame(src[i] + pad, (uint32_t)i);
    }

    uint8_t *map = NULL;
    if (ring) {
        int v = TPACKET_V2;
        struct tpacket_req req = {RING_FRAME * 64, RING_FRAMES / 64, RING_FRAME, RING_FRAMES};
        if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) != 0 ||
            setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof req) != 0) {
            perror("tx_burst: PACKET_TX_RING");
            return 1;
        }
        map = mmap(NULL, (size_t)RING_FRAME * RING_FRAMES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            perror("tx_burst: mmap");
            return 1;
        }
    }
    struct mmsghdr msgs[MAX_BURST];
    struct iovec iov[MAX_BURST];
    uint8_t copies[MAX_BURST][VNET_LEN + FRAME_LEN];

    const double t0 = now_s(), c0 = cpu_s();
    long sent = 0;
    unsigned slot = 0;
    while (sent < frames) {
        const int n = frames - sent < burst ? (int)(frames - sent) : burst;
        if (ring) {
            for (int i = 0; i < n; i++) {
                struct tpacket2_hdr *h = (struct tpacket2_hdr *)(map + (size_t)slot * RING_FRAME);
                // A slot is the kernel's until it hands it back.
                while (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
                    struct pollfd p = {fd, POLLOUT, 0};
                    poll(&p, 1, 1);
                }
                uint8_t *data = (uint8_t *)h + TPACKET2_HDRLEN - sizeof(struct sockaddr_ll);
                memcpy(data, src[i], (size_t)(pad + FRAME_LEN));
                h->tp_len = (unsigned)(pad + FRAME_LEN);
                __atomic_store_n(&h->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
                slot = (slot + 1) % RING_FRAMES;
            }
            if (send(fd, NULL, 0, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS) {
                perror("tx_burst: send");
                return 1;
            }
            sent += n;
        } else {
            for (int i = 0; i < n; i++) {
                memcpy(copies[i], src[i], (size_t)(pad + FRAME_LEN));
                iov[i].iov_base = copies[i];
                iov[i].iov_len = (size_t)(pad + FRAME_LEN);
                memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int done = 0;
            while (done < n) {
                const int r = sendmmsg(fd, msgs + done, (unsigned)(n - done), 0);
                if (r > 0)
                    done += r;
                else if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
                    perror("tx_burst: sendmmsg");
                    return 1;
                }
            }
            sent += n;
        }
    }
    if (ring) {
        // What the ring still holds is sent before the clock stops.
        while (send(fd, NULL, 0, 0) < 0 && errno == EINTR) {
        }
    }
    const double secs = now_s() - t0, cpu = cpu_s() - c0;
    printf("mode=%s burst=%d frames=%ld seconds=%.3f cpu_ns_per_frame=%.0f pps=%.0f\n", mode, burst, sent, secs,
           cpu * 1e9 / (double)sent, (double)sent / secs);
    return 0;
}
