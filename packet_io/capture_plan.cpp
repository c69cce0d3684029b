// SPDX-License-Identifier: BSD-3-Clause
// The capture plan: how each device is read, decided once by dl_io_init from
// the settings, the environment, the device (its MTU and receive queues) and
// the CPUs, and only read afterwards by the rings, the capture threads, the
// intake and the workers. Every rule of that choice lives here: the mode
// (replay, block ring, a slot per frame), the snapshot, the capture sockets
// and their ring bytes, how long staged frames may wait, how sleeping
// workers are woken, and where the capture threads run.
#include <dirent.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pio_capture.h"
#include "pio_workers.h"

constinit pio_capture_plan_t pio_capture_plans[2] = {};
constinit pio_loop_t pio_plan_loop = PIO_LOOP_CAPTURE_THREADS;

// In-line, a frame cut by the snapshot length would be forwarded cut: those
// handles take the device's whole frame, its MTU behind an Ethernet header,
// two VLAN tags and a CRC (1526 bytes on a 1500-byte link). Each frame has a
// ring slot of that size, so the smaller the snapshot the more frames the
// ring holds. A frame still longer (the MTU raised since, an aggregate) is
// counted by the intake as such and never forwarded. If the MTU cannot be read
// libpcap's largest snapshot is taken.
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
// The budget is the device's, in all: several capture threads share it, a
// ring each.
static constexpr long PIO_LIVE_RING_BYTES = PIO_LIVE_RING_BUDGET;

// The host's choices that the interface has no setting for, read once by
// dl_io_init from its environment (env_settings.cpp).
static bool immediate_requested() { return pio_env(PIO_ENV_IMMEDIATE) == 1; }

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

// Capture threads for a device: PACKET_IO_CAPTURE_THREADS if set (1 to 16),
// else one per receive queue of the device, at most one per CPU and 16. A
// single-queue device gets one: spreading one receive CPU's frames over
// several sockets costs more than it gains.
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


// What the settings alone decide: the mode, whether frames are forwarded,
// the flush bound and the wake policy.
void pio_plan_from_settings(pio_capture_plan_t *p)
{
    const bool replay = g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE;
    const bool serial = !replay && pio_topology_is_serial(g_pcap_topology_mode);
    p->mode = replay ? PIO_PLAN_REPLAY
                     : (serial || immediate_requested() ? PIO_PLAN_IMMEDIATE : PIO_PLAN_BLOCK_RING);
    p->serial = serial;
    p->snaplen = PIO_SNAPLEN;
    p->sockets = 1;
    p->ring_bytes = PIO_LIVE_RING_BYTES;
    // A block ring hands a block of frames over at once, up to its timeout
    // late already: handing them on in slices of 50 us of capture time would
    // only wake the workers for a few frames each.
    p->flush_us = p->mode == PIO_PLAN_IMMEDIATE ? pio_live_flush_us : pio_block_flush_us;
    // After a read of the block ring most workers have frames and sleep: the
    // first to wake is signalled, the others go in the wake chain. A frame
    // read one at a time wakes its worker at once; a replay holds wakes back
    // within its hold bound.
    p->wake_chain = p->mode == PIO_PLAN_BLOCK_RING;
}

// The plan of a live device; false after an "[Error]" line.
static bool plan_live_device(unsigned char dir, const char *dev)
{
    pio_capture_plan_t *p = &pio_capture_plans[dir];
    pio_plan_from_settings(p);
    const bool rtc = pio_env(PIO_ENV_RUN_TO_COMPLETION) == 1;
    const int group = pio_env(PIO_ENV_FANOUT_GROUP) == PIO_ENV_UNSET ? 0 : pio_env(PIO_ENV_FANOUT_GROUP);
    if (group != 0 && !rtc) {
        pio_error("%s=%d: a shared fanout group needs %s=1 (a socket per worker)", pio_env_name(PIO_ENV_FANOUT_GROUP),
                  group, pio_env_name(PIO_ENV_RUN_TO_COMPLETION));
        return false;
    }
    // A kernel group belongs to one device: the two-device bridge's down
    // device takes the next id.
    const bool two_devices = g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV;
    if (group != 0 && two_devices && group == PIO_MAX_FANOUT_GROUP) {
        pio_error("%s=%d: the two-device bridge takes ID for its up device and ID + 1 for its down device, so ID "
                  "goes to %d",
                  pio_env_name(PIO_ENV_FANOUT_GROUP), group, PIO_MAX_FANOUT_GROUP - 1);
        return false;
    }
    p->fanout_group = group == 0 ? 0 : group + (dir == IO_DIR_DOWN ? 1 : 0);
    if (rtc) {
        // Each worker reads a socket of its own on each device: member k of
        // the device's group is worker k.
        p->run_to_completion = true;
        p->sockets = g_pcap_work_thread_num;
        p->wake_chain = false;
        p->snaplen = live_snaplen(dev);
        p->ring_bytes = PIO_LIVE_RING_BYTES / p->sockets;
        return true;
    }
    p->sockets = capture_threads_for(dev);
    p->snaplen = live_snaplen(dev);
    // The device's budget in all, shared evenly (the rings measure and
    // scale down what the kernel makes larger).
    p->ring_bytes = PIO_LIVE_RING_BYTES / p->sockets;
    return true;
}

bool pio_make_plans(void)
{
    if (g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE) {
        pio_capture_plan_t *p = &pio_capture_plans[IO_DIR_UP];
        pio_plan_from_settings(p);
        pio_plan_loop = PIO_LOOP_REPLAY;
        return true;
    }
    if (!plan_live_device(IO_DIR_UP, g_pcap_up_dev_name))
        return false;
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_TWO_DEV && !plan_live_device(IO_DIR_DOWN, g_pcap_down_dev_name))
        return false;
    pio_plan_loop =
        pio_capture_plans[IO_DIR_UP].run_to_completion ? PIO_LOOP_RUN_TO_COMPLETION : PIO_LOOP_CAPTURE_THREADS;
    return true;
}

// A capture thread that shares a CPU with a worker is pushed off it by every
// wake of that worker, moves, and wakes up late on a CPU that had gone idle.
bool pio_capture_cpus(const cpu_set_t *caller, const cpu_set_t *workers, int n, cpu_set_t *out)
{
    CPU_ZERO(out);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, caller) && !CPU_ISSET(cpu, workers))
            CPU_SET(cpu, out);
    return n > 0 && CPU_COUNT(out) >= n;
}

// Where the capture threads run: the caller's CPUs less the workers' where
// enough remain (pio_capture_cpus); nullptr: the caller's, unchanged. The
// workers are placed by now, bar a starved machine; a second is its bound.
const cpu_set_t *pio_plan_capture_cpus(cpu_set_t *out, int threads)
{
    cpu_set_t caller, workers;
    if (sched_getaffinity(0, sizeof caller, &caller) != 0 || !pio_workers_cpus(&workers, 1000000000u))
        return nullptr;
    return pio_capture_cpus(&caller, &workers, threads, out) ? out : nullptr;
}

