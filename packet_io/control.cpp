// SPDX-License-Identifier: BSD-3-Clause
// The control surface: settings with their defaults, the setters, the
// callback registrations, the drop-count getters, version and device alias.
// Also the module state that several subsystems share.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pio_control.h"

#ifdef PIO_FRAME_MIMALLOC
#include <mimalloc.h>
#endif

// ---- settings ------------------------------------------------------------------
constinit int g_pcap_cap_mode = CAP_MODEL_PCAP_ONLINE;
constinit int g_pcap_topology_mode = TOPOLOGY_PARALLEL_DEFAULT;
// The default up device name is also the fixed name of the replayed file.
constinit char g_pcap_up_dev_name[PIO_DEV_NAME_SIZE] = "dumpfile";
constinit char g_pcap_down_dev_name[PIO_DEV_NAME_SIZE] = "";
constinit char g_pcap_cap_filter[PIO_FILTER_SIZE] = "";
constinit int g_pcap_buf_queue_num = 10000;
constinit int g_pcap_work_thread_num = 1;
constinit std::atomic<int> g_pcap_cap_level{CAP_LEVEL_MAC};
constinit const int g_pcap_version_internal = PIO_VERSION;
constinit std::atomic<bool> pio_initialised{false};

// The version number in the variable's name is the version; its value is 0
// and nothing in the module touches it.
PIO_EXPORT int g_pcap_version_VERSION_20170120;
int g_pcap_version_VERSION_20170120 = 0;

// ---- shared state ----------------------------------------------------------------
constinit std::atomic<PACKET_IO_CB_T> g_pcap_work_fun{nullptr};
constinit std::atomic<PACKET_IO_EXIT_CB_T> g_pcap_exit_cb_fun{nullptr};
constinit pcap_t *pcap_up_handle = nullptr;
constinit pcap_t *pcap_down_handle = nullptr;
constinit pio_drop_counter_t pcap_app_drop_num[PIO_MAX_WORKERS] = {};
constinit std::atomic<int64_t> pcap_lib_drop_up_num{0};
constinit std::atomic<int64_t> pcap_lib_drop_down_num{0};
constinit std::atomic<uint32_t> pcap_lib_drop_request_seq{0};
constinit const pio_direction_t pio_directions[2] = {
    {g_pcap_up_dev_name, &pcap_up_handle, &pcap_lib_drop_up_num},
    {g_pcap_down_dev_name, &pcap_down_handle, &pcap_lib_drop_down_num},
};

// ---- messages ----------------------------------------------------------------------

static void vmessage(pio_msg_kind_t kind, const char *fmt, va_list ap)
{
    // One write into standard output, so that another thread's line does not
    // land inside this one. Room for the longest: a filter of 1023
    // characters and libpcap's error text.
    char text[4096];
    vsnprintf(text, sizeof text, fmt, ap);
    switch (kind) {
    case PIO_MSG_AS_IS:
        fputs(text, stdout);
        break;
    case PIO_MSG_ERROR:
        printf("\033[1;31;40m[Error]%s\033[0m\n", text);
        break;
    case PIO_MSG_WARNING:
        printf("[Warning]%s\n", text);
        break;
    case PIO_MSG_INFO:
        printf("[Info]%s\n", text);
        break;
    }
    fflush(stdout);
}

void pio_message(pio_msg_kind_t kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(kind, fmt, ap);
    va_end(ap);
}

void pio_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(PIO_MSG_ERROR, fmt, ap);
    va_end(ap);
}

// The first thread to claim the end owns it; a thread that claims again
// (its fatal message, then pio_exit_failure) still owns it. Not a
// thread_local: in a loaded library its first use allocates, and the end
// may come for want of memory.
static constinit std::atomic<bool> exit_claimed{false};
static constinit std::atomic<pthread_t> exit_owner{};

bool pio_claim_exit(void)
{
    if (!exit_claimed.exchange(true, std::memory_order_acq_rel)) {
        exit_owner.store(pthread_self(), std::memory_order_release);
        return true;
    }
    // The owner stored itself before it could claim again.
    return pthread_equal(exit_owner.load(std::memory_order_acquire), pthread_self()) != 0;
}

void pio_stop_here(void)
{
    for (;;)
        pause();
}

void pio_exit_failure(void)
{
    // exit() on two threads at once runs the host's exit handlers and the C
    // library's under each other (the capture threads of a device that went
    // away all fail together): the process ends through one of them.
    if (!pio_claim_exit())
        pio_stop_here();
    fflush(stdout);
    exit(EXIT_FAILURE);
}

void pio_fatal(pio_msg_kind_t kind, const char *fmt, ...)
{
    if (!pio_claim_exit())
        pio_stop_here();
    va_list ap;
    va_start(ap, fmt);
    vmessage(kind, fmt, ap);
    va_end(ap);
    pio_exit_failure();
}

void pio_fatal_error(const char *fmt, ...)
{
    if (!pio_claim_exit())
        pio_stop_here();
    va_list ap;
    va_start(ap, fmt);
    vmessage(PIO_MSG_ERROR, fmt, ap);
    va_end(ap);
    pio_exit_failure();
}

// ---- seams -------------------------------------------------------------------------
constinit pio_sendto_fn pio_sendto = ::sendto;
constinit pio_pcap_stats_fn pio_pcap_stats = ::pcap_stats;
#ifdef PIO_FRAME_MIMALLOC
// A frame copy is allocated on a capture thread and freed on a worker, the
// pattern that glibc's malloc handles worst: freed blocks pile up in the
// worker's cache and the capture thread refills from a locked arena. mimalloc
// hands a block freed elsewhere back to its owner's page without a lock.
constinit pio_alloc_fn pio_frame_alloc = mi_malloc;
constinit pio_free_fn pio_frame_free = mi_free;
#else
constinit pio_alloc_fn pio_frame_alloc = ::malloc;
constinit pio_free_fn pio_frame_free = ::free;
#endif

// ---- setters -----------------------------------------------------------------------

// Writes src into a field of size bytes. Fails when src does not fit: the
// field then holds its first size - 1 characters.
static int bounded_copy(char *field, int size, const char *src)
{
    if (src == nullptr)
        return -1;
    int n = snprintf(field, (size_t)size, "%s", src);
    return n > size - 1 ? -1 : 0;
}

// Settings whose change the running system cannot follow are frozen once
// dl_io_init has succeeded: the handles, workers and dispatcher were made for
// the old values.
static bool settings_frozen() { return pio_initialised.load(std::memory_order_relaxed); }

PIO_EXPORT int dl_io_set_topology_mode(int topology_mode)
{
    if (settings_frozen())
        return -1;
    switch (topology_mode) {
    case TOPOLOGY_PARALLEL:
    case TOPOLOGY_SERIAL_TWO_DEV:
    case TOPOLOGY_SERIAL_ONE_DEV:
    case TOPOLOGY_PARALLEL_DEFAULT:
        g_pcap_topology_mode = topology_mode;
        return 0;
    default:
        return -1;
    }
}

PIO_EXPORT int dl_io_set_cap_level(int cap_level)
{
    g_pcap_cap_level.store(cap_level, std::memory_order_relaxed);
    return 0;
}

PIO_EXPORT int dl_io_set_cap_mode(int cap_mode)
{
    if (settings_frozen())
        return -1;
    g_pcap_cap_mode = cap_mode;
    return 0;
}

PIO_EXPORT int dl_io_set_capdev_parallel(const char *cap_dev)
{
    return bounded_copy(g_pcap_up_dev_name, PIO_DEV_NAME_SIZE, cap_dev);
}

PIO_EXPORT int dl_io_set_capdev_serial(const char *up_dev, const char *down_dev)
{
    if (up_dev == nullptr || down_dev == nullptr)
        return -1;
    if (bounded_copy(g_pcap_up_dev_name, PIO_DEV_NAME_SIZE, up_dev) != 0)
        return -1;
    return bounded_copy(g_pcap_down_dev_name, PIO_DEV_NAME_SIZE, down_dev);
}

PIO_EXPORT int dl_io_set_capture_filter(const char *filter_rule)
{
    if (settings_frozen())
        return -1;
    return bounded_copy(g_pcap_cap_filter, PIO_FILTER_SIZE, filter_rule);
}

PIO_EXPORT int dl_io_set_cap_buf_queue(int queue_num_max)
{
    if (settings_frozen())
        return -1;
    g_pcap_buf_queue_num = queue_num_max;
    return 0;
}

PIO_EXPORT int dl_io_set_work_thread_num(int thread_num_max)
{
    // Below 1 there would be no worker to dispatch to (and a division by 0).
    if (settings_frozen() || thread_num_max > PIO_MAX_WORKERS || thread_num_max < 1)
        return -1;
    g_pcap_work_thread_num = thread_num_max;
    return 0;
}

PIO_EXPORT int dl_io_set_send_type(int) { return 0; }

// ---- getters -----------------------------------------------------------------------

PIO_EXPORT long dl_io_get_app_drop_num(int thread_num)
{
    if (thread_num < 0 || thread_num >= PIO_MAX_WORKERS)
        return -1;
    return pcap_app_drop_num[thread_num].num.load(std::memory_order_relaxed);
}

// Asks the capture threads for a fresh sample and returns the last one: the
// handles are only ever touched by their own capture thread.
PIO_EXPORT long dl_io_get_lib_drop_num(void)
{
    pcap_lib_drop_request_seq.fetch_add(1, std::memory_order_relaxed);
    return pcap_lib_drop_up_num.load(std::memory_order_relaxed) +
           pcap_lib_drop_down_num.load(std::memory_order_relaxed);
}

PIO_EXPORT void *dl_io_device_alias(unsigned int, char *device_args)
{
    if (device_args == nullptr)
        return nullptr;
    return strdup(device_args);
}

PIO_EXPORT int dl_io_register_cb(PACKET_IO_CB_T fun)
{
    g_pcap_work_fun.store(fun, std::memory_order_release);
    return 0;
}

PIO_EXPORT int dl_io_register_exit_cb(PACKET_IO_EXIT_CB_T exit_fun)
{
    g_pcap_exit_cb_fun.store(exit_fun, std::memory_order_release);
    return 0;
}

PIO_EXPORT int dl_io_get_version(void) { return g_pcap_version_internal; }
