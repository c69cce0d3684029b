// SPDX-License-Identifier: BSD-3-Clause
// Start-up and the capture threads: dl_io_init opens the capture handles
// (one or two live devices, or the file "dumpfile"), installs the filter,
// creates the workers and draws the dispatch seed; dl_io_run starts one
// capture thread per handle and parks its caller for good.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pcap_module.h"

static constexpr const char DUMPFILE[] = "dumpfile";
// The read timeout of a live handle, in milliseconds.
static constexpr int PIO_READ_TIMEOUT_MS = 1;

// dl_io_run's own storage: the capture threads keep pointers to the
// direction bytes for as long as they run.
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
// handles take the device's whole frame (its MTU behind an Ethernet header,
// two VLAN tags and a CRC), at least the usual snapshot. Not libpcap's
// largest: where libpcap sizes the ring's slots by the snapshot (devices with
// segmentation offloads) that would leave the ring a few hundred slots. A
// frame still longer than the snapshot (an aggregate beyond the MTU) is
// counted and never forwarded by the intake. If the MTU cannot be read the
// largest snapshot is taken.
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
    int whole = ifr.ifr_mtu + PIO_FRAME_OVERHEAD;
    return whole > PIO_SNAPLEN ? whole : PIO_SNAPLEN;
}

// Live handles deliver each frame as soon as the kernel has it (immediate
// mode): with the kernel's block ring a frame otherwise waits for its block
// to fill or to time out, a millisecond or more. Immediate mode gives each
// frame a slot of the snapshot length (16 KB), so the ring is sized in slots:
// libpcap's default 2 MB (about 128 slots) lost frames of a 20k frames/s
// stream, 32 MB (about 2000) still lost frames under an in-line bridge at a
// few 100k frames/s on a busy machine, 128 MB (about 8000, 25 ms at 300k
// frames/s) did not (bench/run, bench/live_bridge.sh). In-line handles on
// devices with an MTU beyond 16 KB take a larger snapshot, and so fewer slots.
static constexpr int PIO_LIVE_BUFFER_BYTES = 128 << 20;

static pcap_t *activated_live_handle(const char *name, char *errbuf)
{
    pcap_t *h = pcap_create(name, errbuf);
    if (h == nullptr)
        return nullptr;
    pcap_set_snaplen(h, live_snaplen(name));
    pcap_set_promisc(h, 1);
    pcap_set_timeout(h, PIO_READ_TIMEOUT_MS);
    pcap_set_immediate_mode(h, 1);
    pcap_set_buffer_size(h, PIO_LIVE_BUFFER_BYTES);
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

static pcap_t *open_live_device(const char *name, char *errbuf)
{
    pcap_t *h = activated_live_handle(name, errbuf);
    if (h == nullptr) {
        printf("\033[1;31;40m[Error]Can't open device:'%s', %s\033[0m\n", name, errbuf);
        return nullptr;
    }
    // Capturing without the filter is a fallback only where nothing is
    // forwarded: an in-line topology would forward what the filter was to
    // keep out.
    if (dl_set_filter(h, g_pcap_cap_filter) != 0 && pio_topology_is_serial(g_pcap_topology_mode)) {
        printf("\033[1;31;40m[Error]Can't start in-line on device:'%s' without its filter\033[0m\n", name);
        pcap_close(h);
        return nullptr;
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
    return h;
}

// A stream (a FIFO, standard input) may pause for as long as its writer
// likes, and a read of it waits with it. Its reads go through this reader:
// before a read that would wait, whatever the capture thread has staged goes
// to the workers and every worker that holds frames is woken, so that no
// frame already read waits on the writer. The reader runs inside libpcap's
// read of the next record, between two frames, on the capture thread.
static ssize_t stream_read(void *cookie, char *buf, size_t size)
{
    const int fd = *static_cast<int *>(cookie);
    struct pollfd p = {fd, POLLIN, 0};
    // Anything but "readable now" (nothing yet, an interrupted poll) may
    // mean a wait.
    if (poll(&p, 1, 0) <= 0)
        pio_intake_flush(IO_DIR_UP);
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

static int stream_close(void *cookie)
{
    int *fd = static_cast<int *>(cookie);
    int r = close(*fd);
    free(fd);
    return r;
}

// Opens "dumpfile" for libpcap: a regular file as libpcap opens it, a stream
// (a FIFO, standard input) through stream_read.
static pcap_t *open_dumpfile(char *errbuf)
{
    int fd = open(DUMPFILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", DUMPFILE, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        close(fd);
        return pcap_open_offline(DUMPFILE, errbuf);
    }
    int *cookie = static_cast<int *>(malloc(sizeof(int)));
    FILE *in = nullptr;
    if (cookie != nullptr) {
        *cookie = fd;
        cookie_io_functions_t io = {stream_read, nullptr, nullptr, stream_close};
        in = fopencookie(cookie, "r", io);
    }
    if (in == nullptr) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", DUMPFILE, strerror(errno));
        free(cookie);
        close(fd);
        return nullptr;
    }
    // Reads of a pipe's size: one poll per read costs nothing per frame.
    setvbuf(in, nullptr, _IOFBF, 64 << 10);
    pcap_t *h = pcap_fopen_offline(in, errbuf);
    if (h == nullptr)
        fclose(in);
    return h;
}

PIO_EXPORT int dl_io_init(int, char **)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // The handles, workers and seed exist once per process.
    if (pio_initialised.load(std::memory_order_acquire)) {
        printf("\033[1;31;40m[Error]dl_io_init has already succeeded, it cannot run twice\033[0m\n");
        return -1;
    }

    if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
        if (pio_topology_is_serial(g_pcap_topology_mode)) {
            printf("\033[1;31;40m[Error]cap_mode is %d, but topology is serial!\033[0m\n", g_pcap_cap_mode);
            return -1;
        }
        pcap_up_handle = open_dumpfile(errbuf);
        if (pcap_up_handle == nullptr) {
            printf("\033[1;31;40m[Error]Can't open file:'%s', %s\033[0m\n", DUMPFILE, errbuf);
            return -1;
        }
        dumpfile_name = DUMPFILE;
        pcap_down_handle = nullptr;
        process_bar_prt_init();
        dl_set_filter(pcap_up_handle, g_pcap_cap_filter);
    } else {
        pcap_up_handle = open_live_device(g_pcap_up_dev_name, errbuf);
        if (pcap_up_handle == nullptr)
            return -1;
        if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV) {
            pcap_down_handle = open_live_device(g_pcap_down_dev_name, errbuf);
            if (pcap_down_handle == nullptr) {
                // Nothing will ever read the up handle: close it rather than
                // leave a stale handle behind.
                pcap_close(pcap_up_handle);
                pcap_up_handle = nullptr;
                return -1;
            }
        }
    }

    pcap_create_work_thread();
    dispatch_thread_rnd_num = (uint32_t)rand();
    // Pairs with the acquire in dl_io_run and the setters: the handles, the
    // pool and the seed are complete before anyone sees the flag.
    pio_initialised.store(true, std::memory_order_release);
    return 0;
}

// A replay that fails part-way still delivers every frame it read before the
// failure: the workers finish their queues before the process ends.
static void drain_workers(unsigned char route_dir)
{
    pio_intake_flush(route_dir);
    __pcap_nodify_work_thread(PKT_OP_EXIT);
    pio_wait_workers_exited();
}

// One pass of a blocking pcap_dispatch that returns 0 once timeout_ms passes
// without a frame. libpcap's own blocking read in immediate mode wakes at
// every read timeout, and with the kernel's block ring it waits until a
// frame comes however long that takes; either way the wait is kept here:
// wait for the handle to become readable for at most timeout_ms, and only
// then read, still in blocking mode.
static int dispatch_within(pcap_t *handle, u_char *user, int timeout_ms)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) == 0)
            return 0;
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

void *pcap_io_thread(void *arg)
{
    unsigned char route_dir = *static_cast<unsigned char *>(arg);
    char pcap_errbuf[PCAP_ERRBUF_SIZE];
    pthread_setname_np(pthread_self(), "vorn");
    pcap_t *handle = route_dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle;

    if (g_PollingFunNum > 0)
        pcap_setnonblock(handle, 1, pcap_errbuf);

    const bool replay = g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE;
    bool had_frames = false;
    pio_watch_t watch;
    watch.limit_ns = PIO_LIVE_SPIN_NS;
    // When the ring last ran empty after frames; 0: not since the last frame.
    uint64_t idle_since = 0;
    for (;;) {
        int pcap_ret;
        const int polling = g_PollingFunNum;
        if (polling == 0 && had_frames)
            idle_since = pio_monotonic_ns();
        if (polling == 0 && replay)
            pcap_ret = pcap_loop(handle, -1, __pcap_pkt_handle, &route_dir);
        else if (polling == 0 && had_frames && ring_ready_within(handle, idle_since, watch.budget_ns()))
            pcap_ret = pcap_dispatch(handle, -1, __pcap_pkt_handle, &route_dir);
        else if (polling == 0)
            // Live, the loop's frames are handed over each time libpcap has
            // emptied its ring; a wait without a frame goes on waiting, as
            // the loop would.
            pcap_ret = dispatch_within(handle, &route_dir, PIO_QUIET_WAKE_MS);
        else if (polling < 0 && !replay)
            pcap_ret = dispatch_within(handle, &route_dir, PIO_READ_TIMEOUT_MS);
        else
            pcap_ret = pcap_dispatch(handle, -1, __pcap_pkt_handle, &route_dir);
        // Whatever the call captured goes to the workers now: before an idle
        // or exit element, and before the thread waits for more.
        pio_intake_flush(route_dir);
        if (idle_since != 0 && pcap_ret > 0) {
            watch.arrived_after(pio_monotonic_ns() - idle_since);
            idle_since = 0;
        }
        had_frames = pcap_ret > 0;
        if (pcap_ret == 0 && !replay)
            pio_intake_serve_drop_request(route_dir);

        if (pcap_ret == 0 && polling == 0 && !replay)
            continue;
        if (pcap_ret == 0) {
            if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
                printf("\033[32m[Notice]process dumpfile over!\033[0m\n");
                __pcap_nodify_work_thread(PKT_OP_EXIT);
                wait_all_work_thread();
                return nullptr;
            }
            __pcap_nodify_work_thread(PKT_OP_IDLE);
        } else if (pcap_ret < 0) {
            printf("pcap err, %s\n", pcap_geterr(handle));
            if (replay)
                drain_workers(route_dir);
            fflush(stdout);
            exit(1);
        }
    }
}

// Without its capture thread nothing would ever be read, and the host would
// wait for ever: like a worker that cannot start, this ends the process.
static void start_capture_thread(pthread_t *tid, unsigned char *dir)
{
    int rc = pthread_create(tid, nullptr, pcap_io_thread, dir);
    if (rc != 0) {
        printf("\033[1;31;40m[Error]Can't start the capture thread, %s\033[0m\n", strerror(rc));
        fflush(stdout);
        exit(EXIT_FAILURE);
    }
}

PIO_EXPORT void dl_io_run(void)
{
    if (!pio_initialised.load(std::memory_order_acquire)) {
        // No handle to capture from: say so and give the thread back rather
        // than park it for ever on nothing.
        printf("\033[1;31;40m[Error]dl_io_run needs a successful dl_io_init first\033[0m\n");
        fflush(stdout);
        return;
    }
    if (pio_running.exchange(true)) {
        printf("\033[1;31;40m[Error]dl_io_run is already running\033[0m\n");
        fflush(stdout);
        return;
    }
    dir_up = IO_DIR_UP;
    dir_down = IO_DIR_DOWN;
    start_capture_thread(&tid_up, &dir_up);
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV)
        start_capture_thread(&tid_down, &dir_down);
    for (;;)
        pause();
}
