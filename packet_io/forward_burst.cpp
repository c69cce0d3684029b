// SPDX-License-Identifier: BSD-3-Clause
// Forwarding in bursts. What a worker's callbacks accept from one read (a
// read of its sockets, run to completion, or one batch of its queue) leaves
// in one sendmmsg per outgoing device, through a packet socket of the
// worker's own bound to that device by index: no lookup of the device by
// name per frame, and one system call for the burst instead of one a frame.
// Nothing waits for a burst to fill: it goes when the read's callbacks are
// done, so at a low rate a burst is the one frame that came.
//
// Every send carries a virtio-net header: zero for a frame that fits the
// outgoing device as it is, or, for a TCP aggregate longer than the device's
// MTU, the segment size and the checksum to finish, so that the kernel (or
// the device) cuts it into the segments the wire carries.
//
// Order: one pair's frames of one direction leave through one device, so
// through one socket, in the order the worker accepted them. A send of the
// host's own on this worker (dl_forward_pkt, the transmit calls) first sends
// what the burst holds.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pio_transmit.h"
#include "pio_workers.h"

constinit pio_sendmmsg_fn pio_sendmmsg = ::sendmmsg;

namespace {

// Frames one burst holds per outgoing device, and the bytes of frame copies
// it holds (run to completion: the ring slot goes back to the kernel when the
// callback returns, so an accepted frame is copied).
constexpr int BURST_MAX = 64;
constexpr size_t BURST_ARENA = 128 * 1024;

struct out_burst_t {
    int n;
    struct mmsghdr msgs[BURST_MAX];
    struct iovec iov[BURST_MAX][2];
    unsigned char dir[BURST_MAX]; // the captured direction, for the counts
};

struct alignas(64) worker_burst_t {
    bool opened; // sockets tried
    int fd[2];   // by outgoing device (0 up, 1 down); -1: none
    int open_errno[2];
    // By outgoing device; made with the sockets (a replay under a tight
    // address-space limit has no room to spare for 128 workers' bursts).
    out_burst_t *out;
    unsigned char *arena;
    size_t used;
    std::atomic<uint64_t> failed[2]; // by captured direction
    std::atomic<int> last_errno[2];
    // Written by the worker's thread as it starts; read to know whether a
    // send of the host's runs on it.
    std::atomic<pthread_t> owner;
    std::atomic<bool> owned;
    bool frames_stay;
};

worker_burst_t bursts[PIO_MAX_WORKERS];

// The header of a frame sent as it is.
const pio_vnet_hdr_t plain_hdr = {};

// The outgoing devices: index and MTU, resolved once by the first worker
// to forward (the MTU again when a frame is longer than it).
struct out_dev_t {
    std::atomic<int> mtu;
    std::atomic<bool> cannot_carry_said;
};
out_dev_t out_devs[2];

const char *out_name(int out) { return out == 0 ? g_pcap_up_dev_name : g_pcap_down_dev_name; }
const char *in_name(unsigned char dir) { return pio_direction(dir).dev_name; }

int read_mtu(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const int r = ioctl(fd, SIOCGIFMTU, &ifr);
    close(fd);
    return r == 0 && ifr.ifr_mtu > 0 ? ifr.ifr_mtu : 0;
}

// A socket that sends with a virtio-net header, bound by index to the
// device (protocol 0: it receives nothing). A device the kernel does not know
// leaves it unbound: its sends fail and are counted.
int open_out_socket(const char *name)
{
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    const int ifindex = (int)if_nametoindex(name);
    if (ifindex > 0) {
        struct sockaddr_ll ll;
        memset(&ll, 0, sizeof ll);
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = ifindex;
        (void)bind(fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll);
    }
    return fd;
}

void open_sockets(worker_burst_t *b)
{
    b->opened = true;
    const int outs = g_pcap_topology_mode == TOPOLOGY_SERIAL_ONE_DEV ? 1 : 2;
    for (int o = 0; o < 2; o++) {
        b->fd[o] = o < outs ? open_out_socket(out_name(o)) : -1;
        b->open_errno[o] = b->fd[o] < 0 ? (o < outs ? errno : ENODEV) : 0;
        if (out_devs[o].mtu.load(std::memory_order_relaxed) == 0 && o < outs)
            out_devs[o].mtu.store(read_mtu(out_name(o)), std::memory_order_relaxed);
    }
    b->arena = static_cast<unsigned char *>(malloc(BURST_ARENA));
    b->out = static_cast<out_burst_t *>(calloc(2, sizeof(out_burst_t)));
}

void say_cannot_carry(int o, unsigned char dir, size_t len, int mtu, pio_gso_verdict_t why);
bool is_tcp(const unsigned char *frame, size_t len);

void count_failed(worker_burst_t *b, unsigned char dir, int err)
{
    const int d = dir & 1;
    b->failed[d].fetch_add(1, std::memory_order_relaxed);
    b->last_errno[d].store(err, std::memory_order_relaxed);
}

// Sends one device's burst: what the kernel refuses is counted frame by
// frame, and the rest goes on; EAGAIN and EINTR are passing states, sent
// again at once.
void send_out(worker_burst_t *b, int o)
{
    out_burst_t *ob = &b->out[o];
    int i = 0;
    while (i < ob->n) {
        const int r = b->fd[o] < 0 ? (errno = b->open_errno[o], -1)
                                   : pio_sendmmsg(b->fd[o], &ob->msgs[i], (unsigned)(ob->n - i), 0);
        if (r > 0) {
            i += r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        const int err = r < 0 ? errno : EIO;
        count_failed(b, ob->dir[i], err);
        if (err == EMSGSIZE) {
            // The device's MTU went down since it was read: the frames that
            // follow are measured against the new one.
            const int mtu = read_mtu(out_name(o));
            out_devs[o].mtu.store(mtu, std::memory_order_relaxed);
            const auto *f = static_cast<const unsigned char *>(ob->iov[i][1].iov_base);
            const size_t len = ob->iov[i][1].iov_len;
            if (!is_tcp(f, len))
                say_cannot_carry(o, ob->dir[i], len, mtu, PIO_GSO_NOT_TCP);
        }
        i++;
    }
    ob->n = 0;
}

void flush(worker_burst_t *b)
{
    if (b->out == nullptr)
        return;
    for (int o = 0; o < 2; o++)
        if (b->out[o].n > 0)
            send_out(b, o);
    b->used = 0;
}

void add(worker_burst_t *b, int o, const void *vhdr, const void *data, size_t len, unsigned char dir)
{
    out_burst_t *ob = &b->out[o];
    if (ob->n == BURST_MAX)
        flush(b);
    const int i = ob->n++;
    ob->iov[i][0] = {const_cast<void *>(vhdr), sizeof(pio_vnet_hdr_t)};
    ob->iov[i][1] = {const_cast<void *>(data), len};
    memset(&ob->msgs[i], 0, sizeof ob->msgs[i]);
    ob->msgs[i].msg_hdr.msg_iov = ob->iov[i];
    ob->msgs[i].msg_hdr.msg_iovlen = 2;
    ob->dir[i] = dir;
}

uint16_t be16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

uint64_t sum_words(uint64_t sum, const unsigned char *p, size_t len)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += be16(p + i);
    return sum;
}

uint16_t fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

} // namespace

pio_gso_plan_t pio_gso_plan(unsigned char *frame, size_t len, int mtu, pio_vnet_hdr_t *vh)
{
    pio_gso_plan_t p = {};
    p.verdict = PIO_GSO_NOT_TCP;
    if (len < (size_t)PIO_ETH_HDR_LEN + 20)
        return p;
    const uint16_t et = be16(frame + 12);
    unsigned char *ip = frame + PIO_ETH_HDR_LEN;
    const size_t avail = len - PIO_ETH_HDR_LEN;
    size_t ip_hl, l4_len;
    uint64_t pseudo;
    bool v6;
    if (et == 0x0800) {
        ip_hl = (size_t)(ip[0] & 0x0f) * 4;
        const size_t tot = be16(ip + 2);
        if ((ip[0] >> 4) != 4 || ip_hl < 20 || tot > avail || tot < ip_hl)
            return p;
        if (ip[9] != IPPROTO_TCP)
            return p;
        // A fragment is no aggregate to cut.
        if ((be16(ip + 6) & 0x3fff) != 0) {
            p.verdict = PIO_GSO_UNSUPPORTED;
            return p;
        }
        l4_len = tot - ip_hl;
        pseudo = sum_words(0, ip + 12, 8) + IPPROTO_TCP + l4_len;
        v6 = false;
    } else if (et == 0x86dd) {
        ip_hl = 40;
        if (avail < 40 || (ip[0] >> 4) != 6)
            return p;
        if (ip[6] != IPPROTO_TCP) {
            // Extension headers before TCP: not cut here.
            p.verdict = ip[6] == IPPROTO_UDP ? PIO_GSO_NOT_TCP : PIO_GSO_UNSUPPORTED;
            return p;
        }
        l4_len = be16(ip + 4);
        if (l4_len + 40 > avail)
            return p;
        pseudo = sum_words(0, ip + 8, 32) + IPPROTO_TCP + l4_len;
        v6 = true;
    } else {
        p.verdict = (et == 0x8100 || et == 0x88a8) ? PIO_GSO_UNSUPPORTED : PIO_GSO_NOT_TCP;
        return p;
    }
    unsigned char *tcp = ip + ip_hl;
    if (l4_len < 20) {
        p.verdict = PIO_GSO_UNSUPPORTED;
        return p;
    }
    const size_t tcp_hl = (size_t)(tcp[12] >> 4) * 4;
    if (tcp_hl < 20 || tcp_hl > l4_len) {
        p.verdict = PIO_GSO_UNSUPPORTED;
        return p;
    }
    const long mss = (long)mtu - (long)ip_hl - (long)tcp_hl;
    if (mss <= 0) {
        p.verdict = PIO_GSO_UNSUPPORTED;
        return p;
    }
    // The field holds what a sender that leaves the checksum to its device
    // leaves there: the folded pseudo-header sum (length included), which the
    // segmentation adjusts for each segment's length.
    const uint16_t partial = fold(pseudo);
    tcp[16] = (unsigned char)(partial >> 8);
    tcp[17] = (unsigned char)partial;
    memset(vh, 0, sizeof *vh);
    vh->flags = PIO_VNET_NEEDS_CSUM;
    vh->gso_type = (uint8_t)((v6 ? PIO_VNET_GSO_TCPV6 : PIO_VNET_GSO_TCPV4) |
                             ((tcp[13] & 0x80) != 0 ? PIO_VNET_GSO_ECN : 0));
    vh->hdr_len = (uint16_t)(PIO_ETH_HDR_LEN + ip_hl + tcp_hl);
    vh->gso_size = (uint16_t)(mss > 65535 ? 65535 : mss);
    vh->csum_start = (uint16_t)(PIO_ETH_HDR_LEN + ip_hl);
    vh->csum_offset = 16;
    p.verdict = PIO_GSO_CUT;
    p.len = PIO_ETH_HDR_LEN + ip_hl + l4_len; // bytes past the datagram are no part of it
    return p;
}

namespace {

bool is_tcp(const unsigned char *frame, size_t len)
{
    if (len < (size_t)PIO_ETH_HDR_LEN + 40)
        return false;
    const uint16_t et = be16(frame + 12);
    return (et == 0x0800 && frame[PIO_ETH_HDR_LEN + 9] == IPPROTO_TCP) ||
           (et == 0x86dd && frame[PIO_ETH_HDR_LEN + 6] == IPPROTO_TCP);
}

// Says once per outgoing device why a frame it cannot carry was not
// forwarded, and what changes that.
void say_cannot_carry(int o, unsigned char dir, size_t len, int mtu, pio_gso_verdict_t why)
{
    if (out_devs[o].cannot_carry_said.exchange(true, std::memory_order_relaxed))
        return;
    const char *in = in_name(dir), *out = out_name(o);
    if (why == PIO_GSO_NOT_TCP)
        pio_message(PIO_MSG_WARNING, "device '%s': a frame of %zu bytes that is not TCP is longer than device '%s' carries (MTU "
               "%d): such frames are counted as not sent. They come from a sender's segmentation offload (on the "
               "sender: ethtool -K DEV gso off tx-udp-segmentation off), from receive offload on '%s' (ethtool -K "
               "%s gro off lro off), or from an MTU larger than '%s''s (ip link set dev %s mtu %zu)",
               in, len, out, mtu, in, in, out, out, len - PIO_ETH_HDR_LEN);
    else
        pio_message(PIO_MSG_WARNING, "device '%s': a TCP aggregate of %zu bytes (VLAN-tagged, IPv6 extension headers or a "
               "fragment) is longer than device '%s' carries (MTU %d) and is not cut here: such frames are counted "
               "as not sent; turn the sender's segmentation offload off (on the sender: ethtool -K DEV tso off gso "
               "off) and receive offload on '%s' (ethtool -K %s gro off lro off)",
               in, len, out, mtu, in, in);
}

// A frame longer than the outgoing device's MTU (read again: it may have
// been raised since): sent as it is when it now fits, as a TCP aggregate for
// the kernel to cut, or counted.
void forward_long(worker_burst_t *b, int o, unsigned char *frame, size_t len, unsigned char dir)
{
    int mtu = read_mtu(out_name(o));
    if (mtu > 0)
        out_devs[o].mtu.store(mtu, std::memory_order_relaxed);
    else
        mtu = out_devs[o].mtu.load(std::memory_order_relaxed);
    flush(b);
    if (len <= (size_t)mtu + PIO_ETH_HDR_LEN) {
        pio_forward_csum_complete(frame, len);
        add(b, o, &plain_hdr, frame, len, dir);
        flush(b);
        return;
    }
    pio_vnet_hdr_t vh;
    const pio_gso_plan_t p = pio_gso_plan(frame, len, mtu, &vh);
    if (p.verdict != PIO_GSO_CUT) {
        count_failed(b, dir, EMSGSIZE);
        say_cannot_carry(o, dir, len, mtu, p.verdict);
        return;
    }
    add(b, o, &vh, frame, p.len, dir);
    flush(b);
}

} // namespace

void pio_burst_forward(int index, unsigned char *frame, int len, unsigned char dir, bool frame_stays)
{
    worker_burst_t *b = &bursts[index];
    if (!b->opened)
        open_sockets(b);
    if (len <= 0)
        return;
    if (b->out == nullptr) {
        count_failed(b, dir, ENOMEM);
        return;
    }
    int o;
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_ONE_DEV) {
        if (len < PIO_ETH_HDR_LEN)
            return;
        net_common_adjust_forward_mac(frame, TOPOLOGY_SERIAL_ONE_DEV);
        o = 0;
    } else {
        o = dir == IO_DIR_UP ? 1 : 0;
    }
    const int mtu = out_devs[o].mtu.load(std::memory_order_relaxed);
    // A tag's four bytes ride beyond the MTU as the kernel allows them.
    const bool tagged = len >= PIO_ETH_HDR_LEN && (be16(frame + 12) == 0x8100 || be16(frame + 12) == 0x88a8);
    if (mtu > 0 && len > mtu + PIO_ETH_HDR_LEN + (tagged ? 4 : 0)) {
        forward_long(b, o, frame, (size_t)len, dir);
        return;
    }
    pio_forward_csum_complete(frame, (size_t)len);
    const void *bytes = frame;
    if (!frame_stays) {
        if (b->arena == nullptr || (size_t)len > BURST_ARENA) {
            flush(b);
            add(b, o, &plain_hdr, frame, (size_t)len, dir);
            flush(b);
            return;
        }
        // Room first: a flush frees the whole arena, so it must not come
        // between the copy and its message.
        if (b->out[o].n == BURST_MAX || b->used + (size_t)len > BURST_ARENA)
            flush(b);
        memcpy(b->arena + b->used, frame, (size_t)len);
        bytes = b->arena + b->used;
        b->used += ((size_t)len + 15) & ~(size_t)15;
    }
    add(b, o, &plain_hdr, bytes, (size_t)len, dir);
}

void pio_burst_flush(int index)
{
    worker_burst_t *b = &bursts[index];
    if (b->out != nullptr && (b->out[0].n > 0 || b->out[1].n > 0))
        flush(b);
    b->used = 0;
}

void pio_burst_worker_starts(int index, bool frames_stay)
{
    worker_burst_t *b = &bursts[index];
    b->frames_stay = frames_stay;
    b->owner.store(pthread_self(), std::memory_order_relaxed);
    b->owned.store(true, std::memory_order_release);
}

bool pio_burst_mine(int index)
{
    const worker_burst_t *b = &bursts[index];
    return b->owned.load(std::memory_order_acquire) &&
           pthread_equal(b->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

bool pio_burst_frames_stay(int index) { return bursts[index].frames_stay; }

void pio_burst_flush_mine(int hint)
{
    if (hint >= 0 && hint < PIO_MAX_WORKERS && pio_burst_mine(hint)) {
        pio_burst_flush(hint);
        return;
    }
    // A host's send that names no worker (or another): its own thread's.
    const int n = g_pcap_work_thread_num < PIO_MAX_WORKERS ? g_pcap_work_thread_num : PIO_MAX_WORKERS;
    for (int t = 0; t < n; t++)
        if (pio_burst_mine(t)) {
            pio_burst_flush(t);
            return;
        }
}

uint64_t pio_forward_failed(int index, int dir, int *last_errno)
{
    const worker_burst_t *b = &bursts[index];
    if (last_errno != nullptr)
        *last_errno = b->last_errno[dir & 1].load(std::memory_order_relaxed);
    return b->failed[dir & 1].load(std::memory_order_relaxed);
}

int pio_forward_socket(int index, int out) { return bursts[index].fd[out & 1]; }

void pio_burst_let_go(int index)
{
    worker_burst_t *b = &bursts[index];
    for (int o = 0; o < 2; o++) {
        if (b->fd[o] < 0 || !b->opened)
            continue;
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0)
            return;
        dup3(null, b->fd[o], O_CLOEXEC);
        close(null);
    }
}

PIO_EXPORT long dl_io_get_forward_fail_num(int thread_num, unsigned char dir, int *last_errno)
{
    if (thread_num < 0 || thread_num >= g_pcap_work_thread_num)
        return -1;
    return (long)pio_forward_failed(thread_num, dir, last_errno);
}
