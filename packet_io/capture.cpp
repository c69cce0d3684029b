// SPDX-License-Identifier: BSD-3-Clause
// Start-up and the capture threads: dl_io_init opens the capture handles
// (one or two live devices, or the file "dumpfile"), installs the filter,
// creates the workers and draws the dispatch seed; dl_io_run starts one
// capture thread per handle and parks its caller for good.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pcap_module.h"

static constexpr const char DUMPFILE[] = "dumpfile";
// The read timeout of a live handle, in milliseconds.
static constexpr int PIO_READ_TIMEOUT_MS = 1;

// dl_io_run's own storage: the first capture thread of each direction and
// the direction bytes. Each capture thread runs on its record in
// pio_captures, whose first byte is its direction.
static pthread_t tid_up, tid_down;
static unsigned char dir_up = IO_DIR_UP, dir_down = IO_DIR_DOWN;
static std::atomic<bool> pio_running{false};

int dl_set_filter(pcap_t *handle, const char *filter_str)
{
    if (handle == nullptr || filter_str == nullptr || filter_str[0] == '\0')
        return 0;
    struct bpf_program program;
    if (pcap_compile(handle, &program, filter_str, 1, 0) < 0) {
        printf("Compile pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    int r = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (r < 0) {
        printf("Set pcap filter '%s' error:%s\n", filter_str, pcap_geterr(handle));
        return -1;
    }
    return 0;
}

// In-line, a frame cut by the snapshot length would be forwarded cut: those
// handles take the device's whole frame, its MTU behind an Ethernet header,
// two VLAN tags and a CRC (1526 bytes on a 1500-byte link). Each frame has a
// ring slot of that size, so the smaller the snapshot the more frames the
// ring holds. A frame still longer (the MTU raised since, an aggregate) is
// counted by the intake as such and never forwarded. If the MTU cannot be
// read libpcap's largest snapshot is taken.
static constexpr int PIO_FRAME_OVERHEAD = 14 + 2 * 4 + 4;

static int live_snaplen(const char *name)
{
    if (!pio_topology_is_serial(g_pcap_topology_mode))
        return PIO_SNAPLEN;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (strlen(name) >= sizeof ifr.ifr_name)
        return PIO_INLINE_SNAPLEN;
    memcpy(ifr.ifr_name, name, strlen(name));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return PIO_INLINE_SNAPLEN;
    int r = ioctl(fd, SIOCGIFMTU, &ifr);
    close(fd);
    if (r != 0 || ifr.ifr_mtu <= 0 || ifr.ifr_mtu > PIO_INLINE_SNAPLEN - PIO_FRAME_OVERHEAD)
        return PIO_INLINE_SNAPLEN;
    return ifr.ifr_mtu + PIO_FRAME_OVERHEAD;
}

// The kernel's ring per device, shared by its capture threads. Passive
// capture uses the block ring (libpcap's default): frames packed one after
// another into blocks that the kernel hands over when full or when the read
// timeout passes, so a frame may wait for its block up to that timeout (one
// millisecond, or the kernel's timer tick where that is longer), and 128 MB
// holds some 150k to 500k frames, about half a second of a busy link.
// In-line handles, and passive ones where the host asks for it, deliver each
// frame as soon as the kernel has it (immediate mode): a slot of the snapshot
// length per frame (1526-byte frames in 2 per 4 KB page: about 80k slots in
// 128 MB), since a forwarded frame should not wait for a block.
static constexpr long PIO_LIVE_RING_BYTES = 128L << 20;
// Each of several capture threads has a ring of its own; none smaller than this.
static constexpr long PIO_LIVE_RING_MIN_BYTES = 32L << 20;

// The host's choices that the interface has no setting for, read once by
// dl_io_init from its environment (env_settings.cpp).
static bool immediate_requested() { return pio_env(PIO_ENV_IMMEDIATE) == 1; }

// Whether a live handle of the current topology delivers frame by frame:
// in-line always, passive where the host asks for it.
static bool live_immediate() { return pio_topology_is_serial(g_pcap_topology_mode) || immediate_requested(); }

// Capture threads for a device: PACKET_IO_CAPTURE_THREADS if set (1 to 16),
// else one per receive queue of the device, at most one per CPU and 16. A
// single-queue device gets one: spreading one receive CPU's frames over
// several sockets costs more than it gains.
// The receive queues of a device as its driver tells them (ethtool's
// channels: combined plus receive-only), or from sysfs; 0 when unknown.
static int receive_queues(const char *dev)
{
    int queues = 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    struct ethtool_channels ch;
    memset(&ch, 0, sizeof ch);
    ch.cmd = ETHTOOL_GCHANNELS;
    if (strlen(dev) < sizeof ifr.ifr_name) {
        memcpy(ifr.ifr_name, dev, strlen(dev));
        ifr.ifr_data = reinterpret_cast<char *>(&ch);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            if (ioctl(fd, SIOCETHTOOL, &ifr) == 0)
                queues = (int)(ch.combined_count + ch.rx_count);
            close(fd);
        }
    }
    if (queues > 0)
        return queues;
    // sysfs shows the devices of the namespace it was mounted in.
    char path[96];
    if (strchr(dev, '/') == nullptr && snprintf(path, sizeof path, "/sys/class/net/%s/queues", dev) < (int)sizeof path) {
        if (DIR *d = opendir(path)) {
            while (const struct dirent *e = readdir(d))
                queues += strncmp(e->d_name, "rx-", 3) == 0;
            closedir(d);
        }
    }
    return queues;
}

static int capture_threads_for(const char *dev)
{
    if (const int k = pio_env(PIO_ENV_CAPTURE_THREADS); k != PIO_ENV_UNSET)
        return k;
    const int queues = receive_queues(dev);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int k = queues < 1 ? 1 : queues;
    if (cpus >= 1 && k > cpus)
        k = (int)cpus;
    return k > PIO_MAX_CAPTURE_THREADS ? PIO_MAX_CAPTURE_THREADS : k;
}

static pcap_t *activated_live_handle(const char *name, char *errbuf, bool immediate, long ring_bytes)
{
    pcap_t *h = pcap_create(name, errbuf);
    if (h == nullptr)
        return nullptr;
    pcap_set_snaplen(h, live_snaplen(name));
    pcap_set_promisc(h, 1);
    pcap_set_timeout(h, PIO_READ_TIMEOUT_MS);
    pcap_set_immediate_mode(h, immediate ? 1 : 0);
    pcap_set_buffer_size(h, (int)ring_bytes);
    int status = pcap_activate(h);
    if (status < 0) {
        // libpcap leaves its reason in the handle; a bare status has a fixed text.
        const char *why = pcap_geterr(h);
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", why != nullptr && why[0] != '\0' ? why : pcap_statustostr(status));
        pcap_close(h);
        return nullptr;
    }
    return h;
}

// The bytes that the kernel's ring of a handle really takes (its slots
// rounded to whole pages and blocks): the size of its mapping.
static long ring_bytes_of(pcap_t *h)
{
    struct stat st;
    if (fstat(pcap_fileno(h), &st) != 0)
        return 0;
    char want[48];
    snprintf(want, sizeof want, "socket:[%lu]", (unsigned long)st.st_ino);
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return 0;
    long total = 0;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long lo, hi;
        if (strstr(line, want) != nullptr && sscanf(line, "%lx-%lx", &lo, &hi) == 2)
            total += (long)(hi - lo);
    }
    fclose(maps);
    return total;
}

// The fanout program: the socket for a frame from its IP address pair,
// symmetric in the two addresses (their XOR, mixed), so that both directions
// of a conversation reach one socket and so keep their order. It takes the
// addresses that the dispatcher takes (IPv4's, IPv6's last four bytes), behind
// up to two VLAN tags left in the frame (the kernel has taken the outer one
// off into the frame's metadata); every other frame, and one too short to
// hold its addresses, goes to socket 0. The kernel takes the result modulo
// the group's size. Offsets count from the network header, as the kernel
// runs it both on frames it receives and on those it sends.
static constexpr uint32_t NET = (uint32_t)SKF_NET_OFF;
static const struct sock_filter pio_fanout_insns[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL)),
    /* 1 */ BPF_STMT(BPF_LDX | BPF_IMM, 0),
    // A tag left in the frame at X: its EtherType at X + 2, what it tags at X + 4.
    /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x8100, 1, 0),
    /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x88a8, 0, 6),
    /* 4 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, NET + 2),
    /* 5 */ BPF_STMT(BPF_LDX | BPF_IMM, 4),
    /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x8100, 1, 0),
    /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x88a8, 0, 2),
    /* 8 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, NET + 2),
    /* 9 */ BPF_STMT(BPF_LDX | BPF_IMM, 8),
    // The IP header at X.
    /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 4),
    /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_IND, NET + 12),
    /* 12 */ BPF_STMT(BPF_ST, 0),
    /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_IND, NET + 16),
    /* 14 */ BPF_STMT(BPF_JMP | BPF_JA, 4),
    /* 15 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x86dd, 0, 10),
    /* 16 */ BPF_STMT(BPF_LD | BPF_W | BPF_IND, NET + 20),
    /* 17 */ BPF_STMT(BPF_ST, 0),
    /* 18 */ BPF_STMT(BPF_LD | BPF_W | BPF_IND, NET + 36),
    // A = one address, M[0] = the other.
    /* 19 */ BPF_STMT(BPF_LDX | BPF_MEM, 0),
    /* 20 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 21 */ BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x9e3779b1u),
    /* 22 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 23 */ BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
    /* 24 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 25 */ BPF_STMT(BPF_RET | BPF_A, 0),
    /* 26 */ BPF_STMT(BPF_RET | BPF_K, 0),
};
// Puts a new handle's socket aside until the capture starts: a filter that
// takes nothing (frames already in its ring are read away once its fanout
// group is whole, see join_fanout).
static const struct sock_filter pio_take_nothing[] = {BPF_STMT(BPF_RET | BPF_K, 0)};

static bool set_socket_filter(pcap_t *h, const struct sock_filter *insns, size_t n, int level, int option)
{
    struct sock_fprog prog = {(unsigned short)n, const_cast<struct sock_filter *>(insns)};
    return setsockopt(pcap_fileno(h), level, option, &prog, sizeof prog) == 0;
}

static void discard_frame(u_char *, const struct pcap_pkthdr *, const u_char *) {}

#ifdef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
static constexpr int FANOUT_IGNORE_OUTGOING = PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
#else
static constexpr int FANOUT_IGNORE_OUTGOING = 0x4000;
#endif

// Joins the handles of one device in a fanout group of our own (the kernel
// picks its id), whose program keeps each address pair on one socket. Until
// then each socket received every frame: they took nothing since they were
// opened, and what reached their rings before that is read away here, with
// the block timeout waited out so that a block still open is read too.
static bool join_fanout(pcap_t **handles, int k, char *errbuf)
{
    int fd0 = pcap_fileno(handles[0]);
    // A member's own PACKET_IGNORE_OUTGOING does not reach the group: the
    // group keeps what is sent out of its rings itself, where the kernel can
    // (Linux 6.10 on); elsewhere libpcap skips those frames as before.
    int flags = FANOUT_IGNORE_OUTGOING;
    int arg = (PACKET_FANOUT_CBPF | flags | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    int rc = setsockopt(fd0, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg);
    if (rc != 0 && errno == EINVAL) {
        flags = 0;
        arg = (PACKET_FANOUT_CBPF | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
        rc = setsockopt(fd0, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg);
    }
    socklen_t len = sizeof arg;
    if (rc != 0 || getsockopt(fd0, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0 ||
        !set_socket_filter(handles[0], pio_fanout_insns, sizeof pio_fanout_insns / sizeof pio_fanout_insns[0],
                           SOL_PACKET, PACKET_FANOUT_DATA)) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot make a fanout group: %s", strerror(errno));
        return false;
    }
    const int join = (arg & 0xffff) | ((PACKET_FANOUT_CBPF | flags) << 16);
    for (int i = 1; i < k; i++) {
        if (setsockopt(pcap_fileno(handles[i]), SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0) {
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot join the fanout group: %s", strerror(errno));
            return false;
        }
    }
    // The kernel retires an open block at its timer tick (4 ms at 250 Hz).
    const uint64_t until = pio_monotonic_ns() + 20000000u;
    for (int i = 0; i < k; i++)
        pcap_setnonblock(handles[i], 1, errbuf);
    do {
        for (int i = 0; i < k; i++)
            while (pcap_dispatch(handles[i], -1, discard_frame, nullptr) > 0) {
            }
        usleep(1000);
    } while (pio_monotonic_ns() < until);
    for (int i = 0; i < k; i++)
        pcap_setnonblock(handles[i], 0, errbuf);
    return true;
}

// Opens the k capture handles of a device, each filtered and inbound only,
// in one fanout group when k > 1.
static bool open_live_device(const char *name, pcap_t **handles, int k, bool immediate, char *errbuf)
{
    long ring = PIO_LIVE_RING_BYTES / k;
    if (ring < PIO_LIVE_RING_MIN_BYTES)
        ring = PIO_LIVE_RING_MIN_BYTES;
    int opened = 0;
    auto fail = [&](const char *why) {
        pio_error("Can't open device:'%s', %s", name, why);
        for (int i = 0; i < opened; i++)
            pcap_close(handles[i]);
        return false;
    };
    while (opened < k) {
        pcap_t *h = activated_live_handle(name, errbuf, immediate, ring);
        if (h == nullptr)
            return fail(errbuf);
        handles[opened++] = h;
        if (k > 1 && !set_socket_filter(h, pio_take_nothing, 1, SOL_SOCKET, SO_ATTACH_FILTER))
            return fail(strerror(errno));
    }
    if (k > 1 && !join_fanout(handles, k, errbuf))
        return fail(errbuf);
    for (int i = 0; i < k; i++) {
        pcap_t *h = handles[i];
        // Capturing without the filter is a fallback only where nothing is
        // forwarded: an in-line topology would forward what the filter was to
        // keep out.
        if (dl_set_filter(h, g_pcap_cap_filter) != 0 && pio_topology_is_serial(g_pcap_topology_mode)) {
            pio_error("Can't start in-line on device:'%s' without its filter", name);
            for (int j = 0; j < k; j++)
                pcap_close(handles[j]);
            return false;
        }
        // No filter installed: from now on the socket takes every frame.
        int none = 0;
        if (k > 1 && g_pcap_cap_filter[0] == '\0' &&
            setsockopt(pcap_fileno(h), SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) != 0) {
            pio_error("Can't open device:'%s', %s", name, strerror(errno));
            for (int j = 0; j < k; j++)
                pcap_close(handles[j]);
            return false;
        }
        // Only what the device receives: never the frames we send or forward.
        pcap_setdirection(h, PCAP_D_IN);
        // libpcap honours the direction by skipping outgoing frames after the
        // kernel has put them in the ring; there they take room (a bridge sends
        // as much as it receives) and, when the ring is full, their drops count
        // in libpcap's drop figure although no frame to capture was lost. Keep
        // them out of the ring (Linux 4.20 on; older kernels keep the skipping).
        int one = 1;
        pio_sockopt_result(setsockopt(pcap_fileno(h), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one),
                           PIO_SOCKOPT_IGNORE_OUTGOING);
    }
    long bytes = 0;
    for (int i = 0; i < k; i++)
        bytes += ring_bytes_of(handles[i]);
    printf("[Info]device '%s': %d capture thread%s, %s, kernel ring %.1f MB in all\n", name, k, k == 1 ? "" : "s",
           immediate ? "a slot per frame" : "block ring", (double)bytes / 1048576.0);
    return true;
}

// "dumpfile" as libpcap reads it: through a reader of our own with a buffer
// of our own (glibc's setvbuf ignores the size it is given without one).
// stdio reads a file a block (4 KB) at a time: at 64-byte frames a system
// call every 50 frames, a tenth of a replay's time. Reads of 64 KB (what a
// pipe holds) cost next to nothing and still stay in the CPU's cache; reads
// of 1 MB measured slower than 4 KB.
struct dumpfile_reader {
    int fd;
    bool stream;
    char *buf;
    dumpfile_reader *next;
};
constexpr size_t DUMPFILE_BUF = 64 << 10;
// Every reader still open: stdio keeps its cookie where a leak checker does
// not look, and a replay's handle is never closed (it lives as long as the
// process), so the readers are kept on a list of their own. Opened and closed
// only by dl_io_init's thread.
static dumpfile_reader *open_readers = nullptr;

// A stream (a FIFO, standard input) may pause for as long as its writer
// likes, and a read of it waits with it: before a read that would wait,
// whatever the capture thread has staged goes to the workers and every
// worker that holds frames is woken, so that no frame already read waits on
// the writer. The reader runs inside libpcap's read of the next record,
// between two frames, on the capture thread.
static ssize_t dumpfile_read(void *cookie, char *buf, size_t size)
{
    const auto *r = static_cast<const dumpfile_reader *>(cookie);
    if (r->stream) {
        struct pollfd p = {r->fd, POLLIN, 0};
        // Anything but "readable now" (nothing yet, an interrupted poll)
        // may mean a wait.
        if (poll(&p, 1, 0) <= 0)
            pio_intake_flush(&pio_captures[0]);
    }
    for (;;) {
        ssize_t n = read(r->fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// stdio has let go of the buffer by now: it only forgets a buffer it did
// not allocate, after this returns.
static int dumpfile_close(void *cookie)
{
    auto *r = static_cast<dumpfile_reader *>(cookie);
    for (dumpfile_reader **p = &open_readers; *p != nullptr; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    int rc = close(r->fd);
    free(r->buf);
    free(r);
    return rc;
}

// Opens "dumpfile" for libpcap, a regular file or a stream.
static pcap_t *open_dumpfile(char *errbuf)
{
    int fd = open(DUMPFILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", DUMPFILE, strerror(errno));
        return nullptr;
    }
    struct stat st;
    const bool stream = !(fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    auto *r = static_cast<dumpfile_reader *>(malloc(sizeof(dumpfile_reader)));
    char *buf = static_cast<char *>(malloc(DUMPFILE_BUF));
    FILE *in = nullptr;
    if (r != nullptr && buf != nullptr) {
        *r = {fd, stream, buf, open_readers};
        cookie_io_functions_t io = {dumpfile_read, nullptr, nullptr, dumpfile_close};
        in = fopencookie(r, "r", io);
        if (in != nullptr)
            open_readers = r;
    }
    if (in == nullptr) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", DUMPFILE, strerror(errno != 0 ? errno : ENOMEM));
        free(buf);
        free(r);
        close(fd);
        return nullptr;
    }
    setvbuf(in, buf, _IOFBF, DUMPFILE_BUF);
    // Only the capture thread reads it, inside libpcap: stdio need not lock
    // it at every record (two reads a frame).
    __fsetlocking(in, FSETLOCKING_BYCALLER);
    pcap_t *h = pcap_fopen_offline(in, errbuf);
    if (h == nullptr)
        fclose(in);
    return h;
}

constinit pio_capture_t pio_captures[PIO_MAX_CAPTURES] = {};
constinit int pio_capture_threads[2] = {1, 1};

void pio_capture_setup(pio_capture_t *c, unsigned char dir, int k, pcap_t *handle)
{
    c->route_dir = dir;
    c->index = (unsigned char)(2 * k + dir);
    c->replay = g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE;
    c->serial = !c->replay && pio_topology_is_serial(g_pcap_topology_mode);
    c->immediate = !c->replay && live_immediate();
    c->flush_us = c->immediate ? pio_live_flush_us : pio_block_flush_us;
    c->handle = handle;
    c->ready = true;
}

// The capture threads of a live direction: its device's handles, one each.
static bool open_direction(unsigned char dir, const char *dev, char *errbuf)
{
    const int k = capture_threads_for(dev);
    pcap_t *handles[PIO_MAX_CAPTURE_THREADS];
    const bool immediate = live_immediate();
    if (!open_live_device(dev, handles, k, immediate, errbuf))
        return false;
    for (int i = 0; i < k; i++)
        pio_capture_setup(&pio_captures[2 * i + dir], dir, i, handles[i]);
    pio_capture_threads[dir] = k;
    (dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle) = handles[0];
    return true;
}

static void close_direction(unsigned char dir)
{
    for (int i = 0; i < pio_capture_threads[dir]; i++) {
        pio_capture_t *c = &pio_captures[2 * i + dir];
        if (c->handle != nullptr)
            pcap_close(c->handle);
        c->handle = nullptr;
        c->ready = false;
    }
    (dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle) = nullptr;
}

PIO_EXPORT int dl_io_init(int, char **)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // The handles, workers and seed exist once per process.
    if (pio_initialised.load(std::memory_order_acquire)) {
        pio_error("dl_io_init has already succeeded, it cannot run twice");
        return -1;
    }
    if (!pio_env_load())
        return -1;

    if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
        if (pio_topology_is_serial(g_pcap_topology_mode)) {
            pio_error("cap_mode is %d, but topology is serial!", g_pcap_cap_mode);
            return -1;
        }
        pcap_up_handle = open_dumpfile(errbuf);
        if (pcap_up_handle == nullptr) {
            pio_error("Can't open file:'%s', %s", DUMPFILE, errbuf);
            return -1;
        }
        dumpfile_name = DUMPFILE;
        pcap_down_handle = nullptr;
        process_bar_prt_init();
        dl_set_filter(pcap_up_handle, g_pcap_cap_filter);
        pio_capture_setup(&pio_captures[0], IO_DIR_UP, 0, pcap_up_handle);
        pio_capture_threads[IO_DIR_UP] = 1;
    } else {
        if (!open_direction(IO_DIR_UP, g_pcap_up_dev_name, errbuf))
            return -1;
        if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV && !open_direction(IO_DIR_DOWN, g_pcap_down_dev_name, errbuf)) {
            // Nothing will ever read the up handles: close them rather than
            // leave stale handles behind.
            close_direction(IO_DIR_UP);
            return -1;
        }
    }

    pcap_create_work_thread();
    // Every capture thread's stage exists before its first frame.
    for (int dir = 0; dir < 2; dir++) {
        for (int i = 0; i < pio_capture_threads[dir]; i++) {
            pio_capture_t *c = &pio_captures[2 * i + dir];
            if (c->ready && !pio_intake_prepare(c)) {
                pio_fatal_error("Can't allocate the capture threads' staging memory");
            }
        }
    }
    dispatch_thread_rnd_num = (uint32_t)rand();
    // Pairs with the acquire in dl_io_run and the setters: the handles, the
    // pool and the seed are complete before anyone sees the flag.
    pio_initialised.store(true, std::memory_order_release);
    return 0;
}

// The end of a replay: whatever was read reaches the workers, every worker
// delivers what it was given and stops. At the end of the file the exit
// callback then runs on this thread; a replay that fails part-way ends the
// process instead, once every frame read before the failure is delivered.
static void end_replay(pio_capture_t *c, bool at_end_of_file)
{
    pio_intake_flush(c);
    if (at_end_of_file)
        printf("\033[32m[Notice]process dumpfile over!\033[0m\n");
    __pcap_nodify_work_thread(PKT_OP_EXIT);
    if (at_end_of_file)
        wait_all_work_thread();
    else
        pio_wait_workers_exited();
}

// One pass of a blocking pcap_dispatch that returns 0 once timeout_ms passes
// without a frame. libpcap's own blocking read in immediate mode wakes at
// every read timeout, and with the kernel's block ring it waits until a
// frame comes however long that takes; either way the wait is kept here:
// wait for the handle to become readable for at most timeout_ms, and only
// then read, still in blocking mode. While the wake chain holds workers the
// wait is cut short to serve it in time.
static int dispatch_within(pcap_t *handle, u_char *user, int timeout_ms)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        const uint64_t until = pio_monotonic_ns() + (uint64_t)timeout_ms * 1000000u;
        for (;;) {
            const uint64_t now = pio_monotonic_ns();
            uint64_t wait_ns = until > now ? until - now : 0, chain_ns = 0;
            const bool for_chain = pio_wake_chain_due(now, &chain_ns) && chain_ns < wait_ns;
            if (for_chain)
                wait_ns = chain_ns;
            const struct timespec ts = {(time_t)(wait_ns / 1000000000u), (long)(wait_ns % 1000000000u)};
            if (ppoll(&p, 1, &ts, nullptr) != 0)
                break;
            if (!for_chain)
                return 0;
        }
    }
    return pcap_dispatch(handle, -1, __pcap_pkt_handle, user);
}

// A blocking capture loop (no polling) makes no idle elements, so nothing
// needs it to wake on a quiet link but a request for libpcap's drop figure,
// which it then serves at once instead of waiting for the next frame.
static constexpr int PIO_QUIET_WAKE_MS = 50;

// In immediate mode a thread asleep in poll is woken by the kernel for each
// frame, and on veth that wake-up runs on the sender's CPU. After a read that
// brought frames, while frames come closer together than PIO_LIVE_SPIN_NS
// (pio_watch_t), the thread first checks the ring without sleeping (poll with
// no timeout registers no waiter); only then does it sleep. A slow or quiet
// link costs a wake-up per frame, then the 50 ms waits.
static constexpr int64_t PIO_LIVE_SPIN_NS = 20000;

static bool ring_ready_within(pcap_t *handle, uint64_t since, uint64_t watch_ns)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd < 0 || watch_ns == 0)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    const uint64_t until = since + watch_ns;
    do {
        int r = poll(&p, 1, 0);
        if (r != 0)
            return r > 0; // an interrupted poll goes on to the sleeping wait
        pio_cpu_relax();
    } while (pio_monotonic_ns() < until);
    return false;
}

// The capture thread's state between two capture calls.
struct capture_loop_t {
    pio_capture_t *c;
    bool had_frames = false;
    pio_watch_t watch;
    // When the ring last ran empty after frames; 0: not since the last frame.
    uint64_t idle_since = 0;
};

// One capture call, as the polling setting asks: the replay's blocking loop
// reads the file to its end; live, a blocking wait that returns after the
// quiet wake-up (polling 0) or the read timeout (polling < 0) without a
// frame, after a watch of the ring where frames have been coming close
// together (immediate mode); polling > 0, a non-blocking read.
static int capture_call(capture_loop_t &l, int polling)
{
    pio_capture_t *c = l.c;
    u_char *user = reinterpret_cast<u_char *>(c);
    if (polling == 0 && c->replay)
        return pcap_loop(c->handle, -1, __pcap_pkt_handle, user);
    if (polling > 0 || c->replay)
        return pcap_dispatch(c->handle, -1, __pcap_pkt_handle, user);
    if (polling == 0 && l.had_frames && c->immediate) {
        l.idle_since = pio_monotonic_ns();
        if (ring_ready_within(c->handle, l.idle_since, l.watch.budget_ns()))
            return pcap_dispatch(c->handle, -1, __pcap_pkt_handle, user);
    }
    return dispatch_within(c->handle, user, polling == 0 ? PIO_QUIET_WAKE_MS : PIO_READ_TIMEOUT_MS);
}

void *pcap_io_thread(void *arg)
{
    capture_loop_t l;
    l.c = pio_capture_of(static_cast<u_char *>(arg));
    l.watch.limit_ns = PIO_LIVE_SPIN_NS;
    pio_capture_t *c = l.c;
    pthread_setname_np(pthread_self(), "vorn");

    if (g_PollingFunNum > 0)
        pcap_setnonblock(c->handle, 1, c->errbuf);
    // Of a device's capture threads the first alone makes the idle elements:
    // the workers' idle hook runs as often as with one.
    const bool makes_idle = c->index < 2;
    for (;;) {
        const int polling = g_PollingFunNum;
        const int pcap_ret = capture_call(l, polling);
        // Whatever the call captured goes to the workers now: before an idle
        // or exit element, and before the thread waits for more.
        pio_intake_flush(c);
        const uint64_t now = pio_monotonic_ns();
        pio_wake_chain_due(now);
        if (l.idle_since != 0 && pcap_ret > 0)
            l.watch.arrived_after(now - l.idle_since);
        l.idle_since = 0;
        l.had_frames = pcap_ret > 0;

        if (pcap_ret < 0) {
            // The other capture threads of a device that went away fail with
            // this one: one says why and ends the process, the others stop.
            if (!pio_claim_exit())
                pio_stop_here();
            printf("pcap err, %s\n", pcap_geterr(c->handle));
            if (c->replay)
                end_replay(c, false);
            pio_exit_failure();
        }
        if (pcap_ret > 0)
            continue;
        // Nothing came: the end of the file, or a quiet link.
        if (c->replay) {
            end_replay(c, true);
            return nullptr;
        }
        pio_intake_serve_drop_request(c);
        if (polling != 0 && makes_idle)
            __pcap_nodify_work_thread(PKT_OP_IDLE);
    }
}

// Without its capture thread nothing would ever be read, and the host would
// wait for ever: like a worker that cannot start, this ends the process.
static void start_capture_thread(pio_capture_t *c, const cpu_set_t *cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A host whose thread may not be narrowed keeps its own placement.
    if (cpus != nullptr)
        pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus);
    int rc = pthread_create(&c->tid, &attr, pcap_io_thread, c);
    pthread_attr_destroy(&attr);
    if (rc != 0 && cpus != nullptr)
        rc = pthread_create(&c->tid, nullptr, pcap_io_thread, c);
    if (rc != 0) {
        pio_fatal_error("Can't start the capture thread, %s", strerror(rc));
    }
}

// Where the capture threads run: the caller's CPUs less the workers' where
// enough remain (pio_capture_cpus); nullptr: the caller's, unchanged. The
// workers are placed by now, bar a starved machine; a second is its bound.
static const cpu_set_t *capture_thread_cpus(cpu_set_t *out, int threads)
{
    cpu_set_t caller, workers;
    if (sched_getaffinity(0, sizeof caller, &caller) != 0 || !pio_workers_cpus(&workers, 1000000000u))
        return nullptr;
    return pio_capture_cpus(&caller, &workers, threads, out) ? out : nullptr;
}

PIO_EXPORT void dl_io_run(void)
{
    if (!pio_initialised.load(std::memory_order_acquire)) {
        // No handle to capture from: say so and give the thread back rather
        // than park it for ever on nothing.
        pio_error("dl_io_run needs a successful dl_io_init first");
        fflush(stdout);
        return;
    }
    if (pio_running.exchange(true)) {
        pio_error("dl_io_run is already running");
        fflush(stdout);
        return;
    }
    dir_up = IO_DIR_UP;
    dir_down = IO_DIR_DOWN;
    // The first thread of each direction is the one that reads its handle
    // slot (pcap_up_handle, pcap_down_handle).
    const bool two_devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV;
    cpu_set_t cpus;
    const cpu_set_t *where = capture_thread_cpus(
        &cpus, pio_capture_threads[IO_DIR_UP] + (two_devices ? pio_capture_threads[IO_DIR_DOWN] : 0));
    for (int i = 0; i < pio_capture_threads[IO_DIR_UP]; i++)
        start_capture_thread(&pio_captures[2 * i + IO_DIR_UP], where);
    tid_up = pio_captures[IO_DIR_UP].tid;
    if (two_devices) {
        for (int i = 0; i < pio_capture_threads[IO_DIR_DOWN]; i++)
            start_capture_thread(&pio_captures[2 * i + IO_DIR_DOWN], where);
        tid_down = pio_captures[IO_DIR_DOWN].tid;
    }
    for (;;)
        pause();
}
