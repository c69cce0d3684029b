// SPDX-License-Identifier: BSD-3-Clause
// The live rings: a device's capture handles as its plan asks for them
// (snapshot, ring mode and bytes, sockets), their fanout group, and the one
// instant at which capture starts on every device.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pcap_module.h"

static pcap_t *activated_live_handle(const char *name, char *errbuf, const pio_capture_plan_t *plan, long ring_bytes)
{
    const bool immediate = plan->mode == PIO_PLAN_IMMEDIATE;
    pcap_t *h = pcap_create(name, errbuf);
    if (h == nullptr)
        return nullptr;
    pcap_set_snaplen(h, plan->snaplen);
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

// A device's capture sockets from their opening until capture starts. Every
// socket takes nothing from its opening on (a socket filter that refuses
// every frame); with several, they form a fanout group together with a sink,
// a socket that is never read and takes nothing either, and the group's
// program first sends every frame to the sink. Capture then starts with one
// change the kernel makes at once for every frame (pio_live_start): the
// group's program becomes the dispatcher's choice, or the single socket's
// filter the host's. No frame that arrives after that instant is lost
// uncounted or taken twice, and none before it is taken at all; the devices
// of a two-device bridge start together, once every ring of both is built.
struct live_device_t {
    const char *name;
    int k;
    pcap_t **handles; // k of them
    int sink_fd;      // -1: none (a single socket)
    bool shared;      // a group of other processes too: no sink, the program set at the start
    bool filter_set;  // the host's filter (or none) is already on the sockets
    bool compiled;    // program holds the host's filter, for a single socket
    struct bpf_program program;
};
static live_device_t live_devices[2];
static pcap_t *live_handles[2][PIO_MAX_WORKERS];

// Refuses every frame.
static const struct sock_filter pio_take_nothing[] = {BPF_STMT(BPF_RET | BPF_K, 0)};

static bool attach_socket_filter(int fd, const struct sock_filter *insns, size_t n, int level, int option)
{
    struct sock_fprog prog = {(unsigned short)n, const_cast<struct sock_filter *>(insns)};
    return setsockopt(fd, level, option, &prog, sizeof prog) == 0;
}

static void discard_frame(u_char *, const struct pcap_pkthdr *, const u_char *) {}

#ifdef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
static constexpr int FANOUT_IGNORE_OUTGOING = PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
#else
static constexpr int FANOUT_IGNORE_OUTGOING = 0x4000;
#endif

// A socket bound to the device like libpcap's (all protocols), that takes
// nothing from before it is bound: the group's place for frames that arrive
// before capture starts. -1 with errno.
static int open_sink(const char *name)
{
    const int ifindex = (int)if_nametoindex(name);
    if (ifindex == 0)
        return -1;
    // Protocol 0: no frame reaches it until it is bound, with its filter on.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifindex;
    if (!attach_socket_filter(fd, pio_take_nothing, 1, SOL_SOCKET, SO_ATTACH_FILTER) ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Joins the k sockets and the sink in a fanout group of our own (the kernel
// picks its id) whose program sends every frame to the sink, member k.
static bool form_group(live_device_t *d, char *errbuf)
{
    const int fd0 = pcap_fileno(d->handles[0]);
    if (d->shared) {
        // Another process's group, or one this join makes: its members keep
        // their program until capture starts here; these sockets take
        // nothing meanwhile.
        const int id = pio_capture_plans[d == &live_devices[0] ? 0 : 1].fanout_group;
        for (int i = 0; i < d->k; i++) {
            int join = id | ((PACKET_FANOUT_CBPF | FANOUT_IGNORE_OUTGOING) << 16);
            int rc = setsockopt(pcap_fileno(d->handles[i]), SOL_PACKET, PACKET_FANOUT, &join, sizeof join);
            if (rc != 0 && errno == EINVAL) {
                join = id | (PACKET_FANOUT_CBPF << 16);
                rc = setsockopt(pcap_fileno(d->handles[i]), SOL_PACKET, PACKET_FANOUT, &join, sizeof join);
            }
            if (rc != 0) {
                snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot join fanout group %d: %s", id, strerror(errno));
                return false;
            }
        }
        return true;
    }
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
    const struct sock_filter to_sink[] = {BPF_STMT(BPF_RET | BPF_K, (uint32_t)d->k)};
    if (rc != 0 || getsockopt(fd0, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0 ||
        !attach_socket_filter(fd0, to_sink, 1, SOL_PACKET, PACKET_FANOUT_DATA)) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot make a fanout group: %s", strerror(errno));
        return false;
    }
    const int join = (arg & 0xffff) | ((PACKET_FANOUT_CBPF | flags) << 16);
    for (int i = 1; i <= d->k; i++) {
        const int fd = i < d->k ? pcap_fileno(d->handles[i]) : (d->sink_fd = open_sink(d->name));
        if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0) {
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "cannot join the fanout group: %s", strerror(errno));
            return false;
        }
    }
    return true;
}

// Reads away what reached the rings between their opening and their
// take-nothing filter. The kernel hands a block of the block ring over only
// when it is full or its timeout has passed, which its timer tick rounds up
// (4 ms at 250 Hz): those rings are read until well after that.
static void drain_rings(live_device_t *d, bool immediate, char *errbuf)
{
    const uint64_t until = pio_monotonic_ns() + (immediate ? 0u : 20000000u);
    for (int i = 0; i < d->k; i++)
        pcap_setnonblock(d->handles[i], 1, errbuf);
    for (;;) {
        for (int i = 0; i < d->k; i++)
            while (pcap_dispatch(d->handles[i], -1, discard_frame, nullptr) > 0) {
            }
        if (pio_monotonic_ns() >= until)
            break;
        usleep(1000);
    }
    for (int i = 0; i < d->k; i++)
        pcap_setnonblock(d->handles[i], 0, errbuf);
}

// The host's filter for the device, compiled once: false where it does not
// compile (the message is dl_set_filter's).
static bool compile_filter(pcap_t *h, struct bpf_program *program)
{
    if (pcap_compile(h, program, g_pcap_cap_filter, 1, 0) < 0) {
        printf("Compile pcap filter '%s' error:%s\n", g_pcap_cap_filter, pcap_geterr(h));
        return false;
    }
    return true;
}

// Puts the host's filter on a socket, or, with no filter or one that could
// not be had, takes its take-nothing filter off: capture goes on unfiltered.
static bool set_host_filter(pcap_t *h, struct bpf_program *program)
{
    if (program != nullptr) {
        if (pcap_setfilter(h, program) == 0)
            return true;
        printf("Set pcap filter '%s' error:%s\n", g_pcap_cap_filter, pcap_geterr(h));
    }
    int none = 0;
    return setsockopt(pcap_fileno(h), SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0 || errno == ENOENT;
}

// The ring bytes each of a device's k sockets asks for: the device's budget
// in all, shared evenly. libpcap rounds a ring up to whole slots and blocks
// (in immediate mode a slot per frame of the snapshot, which may take twice
// the bytes asked for), so the first socket's ring is measured and, where it
// came out larger, the request is scaled down and the socket opened again.
static constexpr long PIO_LIVE_RING_MIN_REQUEST = 1L << 20;

// Opens the k capture handles of a device, inbound only and taking nothing
// until capture starts, in one fanout group with a sink when k > 1, each
// with the host's filter (a single socket gets it when capture starts).
static bool open_live_device(unsigned char dir, const char *name, char *errbuf)
{
    const pio_capture_plan_t *plan = &pio_capture_plans[dir];
    const int k = plan->sockets;
    const bool immediate = plan->mode == PIO_PLAN_IMMEDIATE;
    live_device_t *d = &live_devices[dir];
    *d = {};
    d->name = name;
    d->k = k;
    d->handles = live_handles[dir];
    d->sink_fd = -1;
    d->shared = plan->fanout_group != 0;
    const long share = plan->ring_bytes;
    long request = share;
    int opened = 0;
    auto close_all = [&] {
        for (int i = 0; i < opened; i++)
            pcap_close(d->handles[i]);
        if (d->sink_fd >= 0)
            close(d->sink_fd);
        d->sink_fd = -1;
        if (d->compiled)
            pcap_freecode(&d->program);
        d->compiled = false;
        opened = 0;
    };
    auto fail = [&](const char *why) {
        pio_error("Can't open device:'%s', %s", name, why);
        close_all();
        return false;
    };
    while (opened < k) {
        pcap_t *h = activated_live_handle(name, errbuf, plan, request);
        if (h == nullptr)
            return fail(errbuf);
        d->handles[opened++] = h;
        if (!attach_socket_filter(pcap_fileno(h), pio_take_nothing, 1, SOL_SOCKET, SO_ATTACH_FILTER))
            return fail(strerror(errno));
        if (opened == 1) {
            const long real = ring_bytes_of(h);
            if (real > share && request > PIO_LIVE_RING_MIN_REQUEST) {
                request = (long)((double)request * (double)share / (double)real) & ~4095L;
                if (request < PIO_LIVE_RING_MIN_REQUEST)
                    request = PIO_LIVE_RING_MIN_REQUEST;
                pcap_close(h);
                opened = 0;
                h = activated_live_handle(name, errbuf, plan, request);
                if (h == nullptr)
                    return fail(errbuf);
                d->handles[opened++] = h;
                if (!attach_socket_filter(pcap_fileno(h), pio_take_nothing, 1, SOL_SOCKET, SO_ATTACH_FILTER))
                    return fail(strerror(errno));
            }
        }
    }
    const bool group = k > 1 || d->shared;
    if (group && !form_group(d, errbuf))
        return fail(errbuf);
    for (int i = 0; i < k; i++) {
        pcap_t *h = d->handles[i];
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
    drain_rings(d, immediate, errbuf);
    // In-line, frames longer than a slot are read whole (whole_frames.cpp).
    if (plan->serial)
        for (int i = 0; i < k; i++)
            (void)pio_whole_frames_enable(pcap_fileno(d->handles[i]), dir);
    if (g_pcap_cap_filter[0] != '\0') {
        d->compiled = compile_filter(d->handles[0], &d->program);
        // Capturing without the filter is a fallback only where nothing is
        // forwarded: an in-line topology would forward what the filter was to
        // keep out.
        if (!d->compiled && pio_topology_is_serial(g_pcap_topology_mode)) {
            pio_error("Can't start in-line on device:'%s' without its filter", name);
            close_all();
            return false;
        }
    }
    // In a group of our own the sink takes every frame for now: the sockets
    // may get their filters at once.
    if (group && !d->shared) {
        for (int i = 0; i < k; i++)
            if (!set_host_filter(d->handles[i], d->compiled ? &d->program : nullptr) &&
                pio_topology_is_serial(g_pcap_topology_mode)) {
                pio_error("Can't start in-line on device:'%s' without its filter", name);
                close_all();
                return false;
            }
        d->filter_set = true;
        if (d->compiled)
            pcap_freecode(&d->program);
        d->compiled = false;
    }
    long bytes = 0;
    for (int i = 0; i < k; i++)
        bytes += ring_bytes_of(d->handles[i]);
    if (plan->run_to_completion)
        printf("[Info]device '%s': run to completion, a socket per worker (%d), %s, kernel ring %.1f MB in all\n",
               name, k, immediate ? "a slot per frame" : "block ring", (double)bytes / 1048576.0);
    else
        printf("[Info]device '%s': %d capture thread%s, %s, kernel ring %.1f MB in all\n", name, k, k == 1 ? "" : "s",
               immediate ? "a slot per frame" : "block ring", (double)bytes / 1048576.0);
    if (d->shared)
        printf("[Info]device '%s': joined fanout group %d\n", name, plan->fanout_group);
    return true;
}

// The group's program: the dispatch program for workers and sockets (0 and
// 0: the mix itself, for a group shared with other processes).
static bool set_group_program(live_device_t *d, int workers, int sockets)
{
    struct sock_filter prog[PIO_FANOUT_MAX_INSNS];
    const int n = pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, dispatch_thread_rnd_num, workers, sockets);
    if (n < 0 ||
        !attach_socket_filter(pcap_fileno(d->handles[0]), prog, (size_t)n, SOL_PACKET, PACKET_FANOUT_DATA)) {
        pio_error("Can't start capture on device:'%s', %s", d->name, n < 0 ? "no fanout program" : strerror(errno));
        return false;
    }
    return true;
}

// Every socket of the device gets the host's filter (or none); in-line
// refuses to go on without it.
static bool put_host_filters(live_device_t *d)
{
    bool ok = true;
    for (int i = 0; i < d->k; i++)
        ok = set_host_filter(d->handles[i], d->compiled ? &d->program : nullptr) && ok;
    if (d->compiled)
        pcap_freecode(&d->program);
    d->compiled = false;
    if (!ok && pio_topology_is_serial(g_pcap_topology_mode)) {
        pio_error("Can't start in-line on device:'%s' without its filter", d->name);
        return false;
    }
    return true;
}

// Capture starts on the device: every frame from now on reaches the socket
// of its worker (a group), or the single socket takes what the host's filter
// lets through.
static bool start_live_device(live_device_t *d)
{
    // A shared group: the kernel takes the mix modulo the group's members, P
    // processes of N sockets each: (h mod PN) mod N = h mod N, so each frame
    // lands in one process on the worker that process's dispatcher picks
    // with the same seed. The program is the group's, the same from every
    // process of one build and seed. Its sockets took nothing until now.
    if (d->shared)
        return set_group_program(d, 0, 0) && put_host_filters(d);
    if (d->k > 1) {
        if (!set_group_program(d, g_pcap_work_thread_num, d->k))
            return false;
        // The program never chooses the sink: it may go (it is the group's
        // last member, so the others keep their places).
        close(d->sink_fd);
        d->sink_fd = -1;
        return true;
    }
    return put_host_filters(d);
}

// The capture threads of a live direction: its device's handles, one each.
bool pio_open_live_direction(unsigned char dir, const char *dev, char *errbuf)
{
    if (!pio_plan_live_device(dir, dev) || !open_live_device(dir, dev, errbuf))
        return false;
    const int k = pio_capture_plans[dir].sockets;
    pcap_t **handles = live_devices[dir].handles;
    if (pio_capture_plans[dir].run_to_completion) {
        // The workers read the sockets themselves: no capture thread.
        for (int i = 0; i < k; i++) {
            pio_capture_t *r = &pio_rtc_readers[dir][i];
            pio_capture_setup(r, dir, 0, handles[i]);
            r->index = PIO_NO_STORE_ROW;
            r->first_handle = i == 0;
        }
        pio_capture_threads[dir] = 0;
    } else {
        for (int i = 0; i < k; i++)
            pio_capture_setup(&pio_captures[2 * i + dir], dir, i, handles[i]);
        pio_capture_threads[dir] = k;
    }
    (dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle) = handles[0];
    return true;
}

void pio_close_live_direction(unsigned char dir)
{
    if (pio_capture_plans[dir].run_to_completion)
        for (int i = 0; i < pio_capture_plans[dir].sockets; i++) {
            pio_capture_t *r = &pio_rtc_readers[dir][i];
            if (r->handle != nullptr)
                pcap_close(r->handle);
            r->handle = nullptr;
            r->ready = false;
        }
    for (int i = 0; i < pio_capture_threads[dir]; i++) {
        pio_capture_t *c = &pio_captures[2 * i + dir];
        if (c->handle != nullptr)
            pcap_close(c->handle);
        c->handle = nullptr;
        c->ready = false;
    }
    live_device_t *d = &live_devices[dir];
    if (d->sink_fd >= 0)
        close(d->sink_fd);
    d->sink_fd = -1;
    if (d->compiled)
        pcap_freecode(&d->program);
    d->compiled = false;
    (dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle) = nullptr;
}


bool pio_start_live_devices(void)
{
    const int devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV ? 2 : 1;
    for (int dir = 0; dir < devices; dir++)
        if (!start_live_device(&live_devices[dir]))
            return false;
    return true;
}
