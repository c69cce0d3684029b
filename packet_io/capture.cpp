// Start-up and the capture threads: dl_io_init opens the capture handles
// (one or two live devices, or the file "dumpfile"), installs the filter,
// creates the workers and draws the dispatch seed; dl_io_run starts one
// capture thread per handle and parks its caller for good.
#include <linux/if_packet.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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
// handles take libpcap's largest snapshot, more than any device's MTU.
static int live_snaplen()
{
    return pio_topology_is_serial(g_pcap_topology_mode) ? PIO_INLINE_SNAPLEN : PIO_SNAPLEN;
}

static pcap_t *open_live_device(const char *name, char *errbuf)
{
    pcap_t *h = pcap_open_live(name, live_snaplen(), 1, PIO_READ_TIMEOUT_MS, errbuf);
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
        pcap_up_handle = pcap_open_offline(DUMPFILE, errbuf);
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
static void drain_workers()
{
    __pcap_nodify_work_thread(PKT_OP_EXIT);
    pio_wait_workers_exited();
}

// One pass of a blocking pcap_dispatch that returns 0 once the read timeout
// passes without a frame. With the kernel's block ring, libpcap's blocking
// read waits until a frame comes however long that takes (the kernel's
// timer retires only blocks that hold frames), so the timeout is kept here:
// wait for the handle to become readable for at most the read timeout, and
// only then read, still in blocking mode.
static int dispatch_with_timeout(pcap_t *handle, u_char *user)
{
    int fd = pcap_get_selectable_fd(handle);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, PIO_READ_TIMEOUT_MS) == 0)
            return 0;
    }
    return pcap_dispatch(handle, -1, __pcap_pkt_handle, user);
}

// How long a quiet live link may leave a drop-sample request unserved.
static constexpr int PIO_QUIET_SERVE_MS = 20;

// Live capture that blocks until frames come, as pcap_loop does, and sends
// no idle element; it wakes on a quiet link only to serve drop-sample
// requests, so that the host's figure is current after the traffic stops.
// Returns only on a capture error (negative).
static int blocking_capture(pcap_t *handle, u_char *user, uint32_t *served)
{
    const int fd = pcap_get_selectable_fd(handle);
    if (fd < 0)
        return pcap_loop(handle, -1, __pcap_pkt_handle, user);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, PIO_QUIET_SERVE_MS);
        if (ready == 0) {
            pio_serve_lib_drop_request(*user, served);
            continue;
        }
        if (ready < 0)
            continue; // EINTR
        int r = pcap_dispatch(handle, -1, __pcap_pkt_handle, user);
        if (r < 0)
            return r;
    }
}

void *pcap_io_thread(void *arg)
{
    unsigned char route_dir = *static_cast<unsigned char *>(arg);
    char pcap_errbuf[PCAP_ERRBUF_SIZE];
    pthread_setname_np(pthread_self(), "vorn");
    pcap_t *handle = route_dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle;

    if (g_PollingFunNum > 0)
        pcap_setnonblock(handle, 1, pcap_errbuf);

    uint32_t served = pcap_lib_drop_request_seq.load(std::memory_order_relaxed);
    for (;;) {
        int pcap_ret;
        const int polling = g_PollingFunNum;
        const bool replay = g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE;
        if (polling == 0 && !replay)
            pcap_ret = blocking_capture(handle, &route_dir, &served);
        else if (polling == 0)
            pcap_ret = pcap_loop(handle, -1, __pcap_pkt_handle, &route_dir);
        else if (polling < 0 && g_pcap_cap_mode != CAP_MODEL_PCAP_DUMPFILE)
            pcap_ret = dispatch_with_timeout(handle, &route_dir);
        else
            pcap_ret = pcap_dispatch(handle, -1, __pcap_pkt_handle, &route_dir);

        if (pcap_ret == 0) {
            if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
                printf("\033[32m[Notice]process dumpfile over!\033[0m\n");
                __pcap_nodify_work_thread(PKT_OP_EXIT);
                wait_all_work_thread();
                return nullptr;
            }
            pio_serve_lib_drop_request(route_dir, &served);
            __pcap_nodify_work_thread(PKT_OP_IDLE);
        } else if (pcap_ret < 0) {
            printf("pcap err, %s\n", pcap_geterr(handle));
            if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE)
                drain_workers();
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
