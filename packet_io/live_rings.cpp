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
#include <linux/netlink.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "pio_capture.h"
#include "pio_transmit.h"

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

// ---- a fanout group shared with other processes --------------------------------
// The kernel keeps one group per id in a network namespace, of one device,
// type and set of flags; it takes a frame's socket as the group's program's
// result modulo the group's members, in the order they joined, and a member
// that leaves is replaced in its place by the last one. A process joins
// such that no frame goes to a socket that would not keep it: every
// process's program is the mix modulo the members that are ready (whose
// host filters are on), so the sockets of a process that joins get nothing
// until its program takes them in, once all of them are ready. The members
// are counted from the kernel's own list of packet sockets (sock_diag), and
// processes join one at a time.

struct group_census {
    int members; // sockets of this netns in the group
    bool foreign; // a member of another type or on another device
};

// Counts the members of fanout group id; false with errno where the kernel
// cannot list its packet sockets.
static bool count_group_members(int id, int ifindex, group_census *out)
{
    *out = {};
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        struct nlmsghdr nlh;
        struct packet_diag_req req;
    } ask;
    memset(&ask, 0, sizeof ask);
    ask.nlh.nlmsg_len = sizeof ask;
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_PACKET;
    ask.req.pdiag_show = PACKET_SHOW_INFO | PACKET_SHOW_FANOUT;
    if (send(fd, &ask, sizeof ask, 0) != (ssize_t)sizeof ask) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    alignas(struct nlmsghdr) char buf[32768];
    for (;;) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const int e = got < 0 ? errno : EPROTO;
            close(fd);
            errno = e;
            return false;
        }
        int len = (int)got;
        // The kernel's macros compare the header's unsigned length with the
        // signed count left; the count stays signed so that it cannot wrap.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
                close(fd);
                errno = err->error < 0 ? -err->error : EPROTO;
                return false;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct packet_diag_msg)))
                continue;
            int socket_index = -1;
            uint32_t fanout = 0;
            bool in_group = false;
            const char *a = static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(struct packet_diag_msg));
            const char *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;
            while (a + sizeof(struct nlattr) <= end) {
                struct nlattr at;
                memcpy(&at, a, sizeof at);
                if (at.nla_len < sizeof at || a + at.nla_len > end)
                    break;
                const char *value = a + NLA_HDRLEN;
                if (at.nla_type == PACKET_DIAG_INFO && at.nla_len >= NLA_HDRLEN + sizeof(struct packet_diag_info)) {
                    struct packet_diag_info info;
                    memcpy(&info, value, sizeof info);
                    socket_index = (int)info.pdi_index;
                } else if (at.nla_type == PACKET_DIAG_FANOUT && at.nla_len >= NLA_HDRLEN + sizeof fanout) {
                    memcpy(&fanout, value, sizeof fanout);
                    in_group = true;
                }
                a += NLA_ALIGN(at.nla_len);
            }
            if (!in_group || (int)(fanout & 0xffff) != id)
                continue;
            out->members++;
            if (((fanout >> 16) & 0xff) != PACKET_FANOUT_CBPF || socket_index != ifindex)
                out->foreign = true;
        }
#pragma GCC diagnostic pop
    }
}

static void group_held_elsewhere(int id, char *errbuf)
{
    snprintf(errbuf, PCAP_ERRBUF_SIZE,
             "fanout group %d is held by another program (a group of another type, flags or device)", id);
}

// Before the device's rings are built on: the group's id is free, or a group
// of this kind on this device.
static bool shared_group_free_for(const live_device_t *d, int id, char *errbuf)
{
    group_census census;
    if (count_group_members(id, (int)if_nametoindex(d->name), &census) && census.foreign) {
        group_held_elsewhere(id, errbuf);
        return false;
    }
    return true;
}

// Joins of one group are made one process at a time: a name of the network
// namespace's abstract sockets, which the kernel lets go when its process
// ends however it ends. -1 after an "[Error]" line.
static constexpr int PIO_GROUP_JOIN_WAIT_MS = 10000;

static int lock_group_joins(int id)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pio_error("Can't join fanout group %d: %s", id, strerror(errno));
        return -1;
    }
    struct sockaddr_un at;
    memset(&at, 0, sizeof at);
    at.sun_family = AF_UNIX;
    const int n = snprintf(at.sun_path + 1, sizeof at.sun_path - 1, "packet_io.fanout.%d", id);
    const socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n);
    for (int waited = 0;; waited++) {
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&at), len) == 0)
            return fd;
        if (errno != EADDRINUSE || waited >= PIO_GROUP_JOIN_WAIT_MS) {
            pio_error("Can't join fanout group %d: %s", id,
                      errno == EADDRINUSE ? "another process has been joining it for 10 s" : strerror(errno));
            close(fd);
            return -1;
        }
        usleep(1000);
    }
}


// Joins the k sockets and the sink in a fanout group of our own (the kernel
// picks its id) whose program sends every frame to the sink, member k. A
// shared group is joined only when capture starts (join_shared_group).
static bool form_group(live_device_t *d, char *errbuf)
{
    const int fd0 = pcap_fileno(d->handles[0]);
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
        pio_message(PIO_MSG_AS_IS, "Compile pcap filter '%s' error:%s\n", g_pcap_cap_filter, pcap_geterr(h));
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
        pio_message(PIO_MSG_AS_IS, "Set pcap filter '%s' error:%s\n", g_pcap_cap_filter, pcap_geterr(h));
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
    const bool group = k > 1 && !d->shared;
    if (group && !form_group(d, errbuf))
        return fail(errbuf);
    if (d->shared && !shared_group_free_for(d, plan->fanout_group, errbuf))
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
    if (group) {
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
        pio_message(PIO_MSG_INFO, "device '%s': run to completion, a socket per worker (%d), %s, kernel ring %.1f MB in all",
               name, k, immediate ? "a slot per frame" : "block ring", (double)bytes / 1048576.0);
    else
        pio_message(PIO_MSG_INFO, "device '%s': %d capture thread%s, %s, kernel ring %.1f MB in all", name, k, k == 1 ? "" : "s",
               immediate ? "a slot per frame" : "block ring", (double)bytes / 1048576.0);
    return true;
}

// The group's program of a group of our own: the dispatch program for
// workers and sockets.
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

// The group's program for a shared group: the mix modulo the members that
// are ready.
static bool set_shared_program(live_device_t *d, int ready)
{
    struct sock_filter prog[PIO_FANOUT_MAX_INSNS];
    const int n = pio_fanout_program(prog, PIO_FANOUT_MAX_INSNS, dispatch_thread_rnd_num, 0, 0, ready);
    if (n < 0 ||
        !attach_socket_filter(pcap_fileno(d->handles[0]), prog, (size_t)n, SOL_PACKET, PACKET_FANOUT_DATA)) {
        pio_error("Can't start capture on device:'%s', %s", d->name, n < 0 ? "no fanout program" : strerror(errno));
        return false;
    }
    return true;
}

// The sink joins the shared group behind the device's k sockets (join: the
// join request they used) and the group's program sends every frame to it.
static bool send_shared_group_to_sink(live_device_t *d, int join)
{
    d->sink_fd = open_sink(d->name);
    const struct sock_filter to_sink[] = {BPF_STMT(BPF_RET | BPF_K, (uint32_t)d->k)};
    if (d->sink_fd < 0 || setsockopt(d->sink_fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0 ||
        !attach_socket_filter(pcap_fileno(d->handles[0]), to_sink, 1, SOL_PACKET, PACKET_FANOUT_DATA)) {
        pio_error("Can't start capture on device:'%s', cannot join the fanout group: %s", d->name, strerror(errno));
        return false;
    }
    return true;
}

// Joins the device's k sockets to the shared group id (joins of the group
// are this process's alone meanwhile), behind the M members already there.
// The first socket to join sets the program to the mix modulo M, so that
// the sockets of a process that left and are still counted by the program
// in place give no frame to ours; the sockets then get the host's filters,
// and the program modulo M + k takes them in: from that instant each frame
// that the kernel gives them waits in their rings. Where the kernel cannot
// count the members, each socket gets its filter right after its join (a
// frame mapped to it between the two is lost).
static bool join_shared_group(live_device_t *d, int id)
{
    group_census census;
    const bool counted = count_group_members(id, (int)if_nametoindex(d->name), &census);
    if (counted && census.foreign) {
        char why[PCAP_ERRBUF_SIZE];
        group_held_elsewhere(id, why);
        pio_error("Can't start capture on device:'%s', %s", d->name, why);
        return false;
    }
    for (int i = 0; i < d->k; i++) {
        const int fd = pcap_fileno(d->handles[i]);
        int join = id | ((PACKET_FANOUT_CBPF | FANOUT_IGNORE_OUTGOING) << 16);
        int rc = setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join);
        if (rc != 0 && errno == EINVAL) {
            // Kernels before 6.10 refuse the flag; a group made with it by
            // another process then refuses this join too.
            join = id | (PACKET_FANOUT_CBPF << 16);
            rc = setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join);
        }
        if (rc != 0) {
            char why[PCAP_ERRBUF_SIZE];
            if (errno == EINVAL)
                group_held_elsewhere(id, why);
            else
                snprintf(why, sizeof why, "cannot join fanout group %d: %s", id, strerror(errno));
            pio_error("Can't start capture on device:'%s', %s", d->name, why);
            return false;
        }
        if (counted && i == 0 && census.members > 0 && !set_shared_program(d, census.members))
            return false;
        // The group's first process: until the program takes its sockets in,
        // frames go to the first of them, which would keep them (as strays,
        // delivered after later frames of their pairs) once its filter is on.
        // A sink joins behind them and takes every frame meanwhile, as in a
        // group of our own; being the last member, it may go afterwards.
        if (counted && census.members == 0 && i == d->k - 1 && !send_shared_group_to_sink(d, join))
            return false;
        if (!counted && !set_host_filter(d->handles[i], d->compiled ? &d->program : nullptr) &&
            pio_topology_is_serial(g_pcap_topology_mode)) {
            pio_error("Can't start in-line on device:'%s' without its filter", d->name);
            return false;
        }
    }
    if (counted && !put_host_filters(d))
        return false;
    if (d->compiled)
        pcap_freecode(&d->program);
    d->compiled = false;
    if (!set_shared_program(d, counted ? census.members + d->k : 0))
        return false;
    if (d->sink_fd >= 0) {
        close(d->sink_fd);
        d->sink_fd = -1;
    }
    if (counted)
        pio_message(PIO_MSG_INFO, "device '%s': joined fanout group %d as members %d to %d", d->name, id, census.members,
               census.members + d->k - 1);
    else
        pio_message(PIO_MSG_INFO, "device '%s': joined fanout group %d", d->name, id);
    return true;
}

// Capture starts on the device: every frame from now on reaches the socket
// of its worker (a group), or the single socket takes what the host's filter
// lets through.
static bool start_live_device(live_device_t *d, int dir)
{
    // A shared group: with P processes of N sockets each the program's
    // result is h mod PN, so each frame lands in one process, on socket
    // h mod N: the worker that process's dispatcher picks with the same
    // seed. Its sockets took nothing and were no members until now.
    if (d->shared)
        return join_shared_group(d, pio_capture_plans[dir].fanout_group);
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
    if (!open_live_device(dir, dev, errbuf))
        return false;
    const int k = pio_capture_plans[dir].sockets;
    pcap_t **handles = live_devices[dir].handles;
    if (pio_capture_plans[dir].run_to_completion) {
        // The workers read the sockets themselves: no capture thread.
        for (int i = 0; i < k; i++) {
            pio_capture_t *r = &pio_rtc_readers[dir][i];
            pio_capture_setup(r, &pio_capture_plans[dir], dir, 0, handles[i]);
            r->index = PIO_NO_STORE_ROW;
            r->first_handle = i == 0;
        }
        pio_capture_threads[dir] = 0;
    } else {
        for (int i = 0; i < k; i++)
            pio_capture_setup(&pio_captures[2 * i + dir], &pio_capture_plans[dir], dir, i, handles[i]);
        pio_capture_threads[dir] = k;
    }
    *pio_direction(dir).handle = handles[0];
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
    *pio_direction(dir).handle = nullptr;
}


// A device that is unregistered (deleted, or moved to another namespace)
// unbinds its packet sockets: their index then reads -1. The kernel raises a
// socket error only when the link goes down, which comes first, and libpcap
// may take it while the device still exists and then wait on a socket that
// never wakes again: so the capture loops look at the binding themselves.
bool pio_live_device_gone(pcap_t *handle)
{
    if (handle == nullptr)
        return false;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    socklen_t len = sizeof ll;
    if (getsockname(pcap_fileno(handle), reinterpret_cast<struct sockaddr *>(&ll), &len) != 0)
        return false;
    return ll.sll_family == AF_PACKET && ll.sll_ifindex < 0;
}

bool pio_device_check_due(uint64_t now, uint64_t *next)
{
    if (now < *next)
        return false;
    *next = now + PIO_DEVICE_CHECK_NS;
    return true;
}

void pio_end_capture_device_gone(unsigned char dir)
{
    // Every capture loop of the device sees it; one ends the process.
    if (!pio_claim_exit()) {
        pio_wait_for_process_end();
        return;
    }
    pio_message(PIO_MSG_AS_IS,
                "pcap err, The interface disappeared: '%s' is gone (deleted, or moved to another network namespace)\n",
                pio_direction(dir).dev_name);
    pio_exit_failure();
}

bool pio_start_live_devices(void)
{
    const int devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV ? 2 : 1;
    // A bridge's two groups (ID and ID + 1) are joined under one lock, so
    // that every process holds the same places in both.
    int lock = -1;
    if (live_devices[0].shared && (lock = lock_group_joins(pio_capture_plans[0].fanout_group)) < 0)
        return false;
    bool ok = true;
    for (int dir = 0; dir < devices && ok; dir++)
        ok = start_live_device(&live_devices[dir], dir);
    if (lock >= 0)
        close(lock);
    return ok;
}
