// SPDX-License-Identifier: BSD-3-Clause
// live_send: sends 64-byte IPv4 UDP frames into one device through a packet
// socket at a paced rate, for the live-rate benchmark (bench/live_rate.sh).
// The frames are laid out as pio_gencap --mix plain --size 64 lays them out:
// pair p is 10.0.0.(2p+1) <-> 10.0.0.(2p+2), ports 1024+p <-> 40000, and
// both directions of each pair are sent. Sender I of N sends the pairs
// p with p % N == I, as a receive-side hash would keep each pair on one queue;
// the frame's sequence number is in the first four payload bytes.
//
// The socket bypasses the device's queueing discipline (PACKET_QDISC_BYPASS),
// so the kernel picks the transmit queue from the sending CPU (the device's
// XPS map where one is set, else CPU % queues); a veth device hands the frame
// to its peer on that queue, and the receive work runs on the sending CPU.
//
//   live_send DEV PPS FRAMES [--pairs P] [--part I/N] [--batch B] [--at T] [--qdisc]
//
// PPS 0: as fast as the socket takes frames. --at T: start at T (seconds of
// CLOCK_REALTIME), so that several senders start together. --qdisc: through
// the queueing discipline. Prints one line:
//   sent=<frames> refused=<send calls that failed and were retried> seconds=<s> pps=<rate> cpu=<c>
// Needs root (CAP_NET_RAW).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { FRAME_LEN = 64, MAX_BATCH = 256 };

static void be16(uint8_t *p, unsigned v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }
static void be32(uint8_t *p, uint32_t v) { be16(p, v >> 16), be16(p + 2, v & 0xffff); }

static uint16_t ip_checksum(const uint8_t *h, int len)
{
    uint32_t s = 0;
    for (int i = 0; i < len; i += 2)
        s += (uint32_t)(h[i] << 8 | h[i + 1]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// One frame of pair p, forward (a -> b) or reply (b -> a).
static void build(uint8_t *f, long p, int reply)
{
    const uint8_t mac_a[6] = {0x02, 0, 0, (uint8_t)(p >> 16), (uint8_t)(p >> 8), (uint8_t)p};
    const uint8_t mac_b[6] = {0x02, 1, 0, (uint8_t)(p >> 16), (uint8_t)(p >> 8), (uint8_t)p};
    memset(f, 0, FRAME_LEN);
    memcpy(f, reply ? mac_a : mac_b, 6);
    memcpy(f + 6, reply ? mac_b : mac_a, 6);
    be16(f + 12, 0x0800);
    uint8_t *h = f + 14;
    const uint32_t a4 = 0x0a000000u + (uint32_t)(2 * p + 1), b4 = a4 + 1;
    h[0] = 0x45, h[8] = 64, h[9] = 17;
    be16(h + 2, FRAME_LEN - 14);
    be32(h + 12, reply ? b4 : a4);
    be32(h + 16, reply ? a4 : b4);
    be16(h + 10, ip_checksum(h, 20));
    uint8_t *u = h + 20;
    const unsigned sport = 1024 + (unsigned)(p % 50000), dport = 40000;
    be16(u, reply ? dport : sport), be16(u + 2, reply ? sport : dport);
    be16(u + 4, FRAME_LEN - 34);
}

static double now_s(clockid_t c)
{
    struct timespec t;
    clock_gettime(c, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double cpu_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void sleep_until(clockid_t c, double t)
{
    struct timespec ts = {(time_t)t, (long)((t - (double)(time_t)t) * 1e9)};
    while (clock_nanosleep(c, TIMER_ABSTIME, &ts, NULL) == EINTR)
        ;
}

static int usage(void)
{
    fputs("usage: live_send DEV PPS FRAMES [--pairs P] [--part I/N] [--batch B] [--at T] [--qdisc]\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const char *dev = argv[1];
    const double pps = atof(argv[2]);
    const long frames = atol(argv[3]);
    long pairs = 4096, part = 0, parts = 1;
    int batch = 32, bypass = 1;
    double at = 0;
    for (int i = 4; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--qdisc") == 0) {
            bypass = 0;
            continue;
        }
        if (v == NULL)
            return usage();
        i++;
        if (strcmp(a, "--pairs") == 0)
            pairs = atol(v);
        else if (strcmp(a, "--part") == 0 && sscanf(v, "%ld/%ld", &part, &parts) == 2)
            ;
        else if (strcmp(a, "--batch") == 0)
            batch = atoi(v);
        else if (strcmp(a, "--at") == 0)
            at = atof(v);
        else
            return usage();
    }
    if (pps < 0 || frames < 0 || pairs < 1 || parts < 1 || part < 0 || part >= parts || parts > pairs ||
        batch < 1 || batch > MAX_BATCH)
        return usage();

    // This sender's frames: both directions of each of its pairs.
    long mine = 0;
    for (long p = part; p < pairs; p += parts)
        mine++;
    const long n_tmpl = 2 * mine;
    uint8_t *tmpl = malloc((size_t)n_tmpl * FRAME_LEN);
    if (tmpl == NULL)
        return 1;
    long k = 0;
    for (long p = part; p < pairs; p += parts) {
        build(tmpl + (size_t)k++ * FRAME_LEN, p, 0);
        build(tmpl + (size_t)k++ * FRAME_LEN, p, 1);
    }

    // Protocol 0: the socket sends only and receives nothing.
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) {
        perror("live_send: socket");
        return 1;
    }
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex(dev);
    if (sll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) {
        fprintf(stderr, "live_send: %s: %s\n", dev, strerror(errno));
        return 1;
    }
    if (bypass && setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof bypass) != 0) {
        perror("live_send: setsockopt PACKET_QDISC_BYPASS");
        return 1;
    }
    int sndbuf = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    static uint8_t buf[MAX_BATCH][FRAME_LEN];
    static struct iovec iov[MAX_BATCH];
    static struct mmsghdr msg[MAX_BATCH];
    for (int i = 0; i < MAX_BATCH; i++) {
        iov[i].iov_base = buf[i];
        iov[i].iov_len = FRAME_LEN;
        msg[i].msg_hdr.msg_iov = &iov[i];
        msg[i].msg_hdr.msg_iovlen = 1;
    }

    if (at > 0)
        sleep_until(CLOCK_REALTIME, at);
    const double c0 = cpu_s(), t0 = now_s(CLOCK_MONOTONIC);
    long sent = 0, refused = 0, next = 0;
    while (sent < frames) {
        // Paced: the frame numbered sent is due at t0 + sent / pps.
        if (pps > 0) {
            const double due = t0 + (double)sent / pps, t = now_s(CLOCK_MONOTONIC);
            if (due - t > 200e-6)
                sleep_until(CLOCK_MONOTONIC, due - 50e-6);
            while (now_s(CLOCK_MONOTONIC) < due)
                ;
        }
        int n = frames - sent < batch ? (int)(frames - sent) : batch;
        for (int i = 0; i < n; i++) {
            memcpy(buf[i], tmpl + (size_t)next * FRAME_LEN, FRAME_LEN);
            be32(buf[i] + 42, (uint32_t)(sent + i));
            if (++next == n_tmpl)
                next = 0;
        }
        int done = 0;
        while (done < n) {
            int r = sendmmsg(fd, msg + done, (unsigned)(n - done), 0);
            if (r > 0) {
                done += r;
                continue;
            }
            if (r < 0 && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                perror("live_send: sendmmsg");
                return 1;
            }
            refused++;
            sched_yield();
        }
        sent += n;
    }
    const double t1 = now_s(CLOCK_MONOTONIC), c1 = cpu_s();
    const double secs = t1 - t0;
    printf("sent=%ld refused=%ld seconds=%.6f pps=%.0f cpu=%.3f\n", sent, refused, secs,
           secs > 0 ? (double)sent / secs : 0.0, c1 - c0);
    close(fd);
    free(tmpl);
    return 0;
}
