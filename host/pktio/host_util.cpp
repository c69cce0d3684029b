// SPDX-License-Identifier: BSD-3-Clause
#include "host_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

// Checks and small services around sockets, libpcap devices and process state. Checks that can
// fail return false and put a message in err. The device and filter helpers share their wording
// through device_unreadable and link_type_name, so a refusal reads the same wherever it comes
// from. The one state kept between calls is the pointer to the memory reserve: memory_reserve_take
// stores it, and the new-handler it installs takes it out again and frees it.
std::string pktio_path()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "pktio";
    buf[n] = '\0';
    return buf;
}

bool check_raw_socket_capability(std::string &err)
{
    // Opening the socket lets the kernel's own permission check decide. Any other failure gives
    // the same message, with errno's text to tell it apart.
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd >= 0) {
        close(fd);
        return true;
    }
    err = std::string("cannot open a raw packet socket (") + strerror(errno) +
          "): run pktio as root, or give it the capability: setcap cap_net_raw+ep " + pktio_path();
    return false;
}

void ensure_standard_descriptors()
{
    // The ascending order matters: by the time fd is looked at, the descriptors below it are open,
    // so open lands on fd itself. With 0 and 2 closed, 0 is filled first and then 2.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor: this one.
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

bool check_filter(const std::string &expr, const char *what, int linktype, std::string &err)
{
    if (expr.size() > FILTER_MAX) {
        err = std::string(what) + " of " + std::to_string(expr.size()) + " characters is too long (at most " +
              std::to_string(FILTER_MAX) + ")";
        return false;
    }
    // A dead handle carries just a link type and a snapshot length, so the filter compiles without
    // a device or special rights.
    pcap_t *dead = pcap_open_dead(linktype, 65535);
    if (dead == nullptr) {
        err = std::string(what) + ": cannot check it for link type " + link_type_name(linktype);
        return false;
    }
    bpf_program prog;
    bool ok = pcap_compile(dead, &prog, expr.c_str(), 1, 0) == 0;
    // prog is filled only by a successful compile, so it is freed only then. The error text
    // belongs to the handle and is copied into err before pcap_close.
    if (ok)
        pcap_freecode(&prog);
    else
        err = std::string(what) + " '" + expr + "' does not compile" +
              (linktype == DLT_EN10MB ? "" : " for link type " + link_type_name(linktype)) + ": " +
              pcap_geterr(dead);
    pcap_close(dead);
    return ok;
}

bool device_link_type(const std::string &dev, int &linktype, std::string &err)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_create(dev.c_str(), errbuf);
    if (p == nullptr) {
        err = dev + ": " + errbuf;
        return false;
    }
    // The smallest ring will do: nothing is read from it.
    pcap_set_buffer_size(p, 65536);
    // Only negative results are errors; positive ones are warnings and leave a usable handle. The
    // link type can be read only after activation.
    if (pcap_activate(p) < 0) {
        err = dev + ": " + pcap_geterr(p);
        pcap_close(p);
        return false;
    }
    linktype = pcap_datalink(p);
    pcap_close(p);
    return true;
}

std::string link_type_name(int linktype)
{
    const char *n = pcap_datalink_val_to_name(linktype);
    return n ? n : "DLT " + std::to_string(linktype);
}

void warn_if_not_ethernet(const std::string &source, int linktype)
{
    if (linktype == DLT_EN10MB)
        return;
    // Before the console starts: standard error is still plain.
    fprintf(stderr,
            "pktio: %s: link type %s is not Ethernet; the back end reads every frame as Ethernet, so these "
            "frames are not spread by their IP addresses (most land on worker 0)\n",
            source.c_str(), link_type_name(linktype).c_str());
}

bool device_exists(const std::string &dev, std::string &err)
{
    if (dev == "any" || if_nametoindex(dev.c_str()) != 0)
        return true;
    // The message for an unknown name, replaced below when libpcap lists the name as one of its
    // pseudo-devices.
    err = dev + ": no such network device (see ip link, or pktio -D)";
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_if_t *all = nullptr;
    if (pcap_findalldevs(&all, errbuf) == 0) {
        for (pcap_if_t *d = all; d != nullptr; d = d->next)
            if (dev == d->name)
                err = dev + ": " + (d->description != nullptr ? std::string(d->description) + ", " : "") +
                      device_unreadable(d->name) + " (see pktio -D)";
        pcap_freealldevs(all);
    }
    return false;
}

bool resolve_device_number(std::string &dev, std::string &err)
{
    // An interface whose name is all digits wins over the number. At most nine digits keeps atol
    // within the range of long.
    if (dev.empty() || dev.size() > 9 || dev.find_first_not_of("0123456789") != std::string::npos ||
        if_nametoindex(dev.c_str()) != 0)
        return true;
    const long want = atol(dev.c_str());
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_if_t *all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0) {
        err = "device " + dev + ": cannot list the devices to find it: " + errbuf;
        return false;
    }
    long i = 0;
    bool found = false;
    // Counting starts at 1, so "0" finds nothing. Without a match i ends as the number of devices:
    // "7" among 4 leaves i at 4, which the message reports.
    for (pcap_if_t *d = all; d != nullptr && !found; d = d->next)
        if (++i == want) {
            dev = d->name;
            found = true;
        }
    pcap_freealldevs(all);
    if (!found)
        err = "device number " + dev + ": there are " + std::to_string(i) + " devices (see pktio -D)";
    return found;
}

std::string device_unreadable(const char *name)
{
    if (strcmp(name, "any") == 0 || if_nametoindex(name) != 0)
        return "";
    return "not a network device: pktio captures from network devices";
}

bool warn_if_receive_offload(const std::string &dev)
{
    // Any socket will do here: it only carries the ioctl to the kernel.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    std::string on, off;
    // What the kernel does not say (a device without ethtool support) is
    // taken as off.
    auto ask = [&](uint32_t cmd, ethtool_value &v) {
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev.c_str());
        v = ethtool_value{cmd, 0};
        ifr.ifr_data = reinterpret_cast<char *>(&v);
        return ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    };
    ethtool_value v;
    if (ask(ETHTOOL_GGRO, v) && v.data != 0)
        on = "GRO", off = " gro off";
    // LRO is one bit among the flags, while GRO has a query of its own. With both on, the texts
    // become "GRO and LRO" and " gro off lro off", which completes the ethtool command.
    if (ask(ETHTOOL_GFLAGS, v) && (v.data & ETH_FLAG_LRO) != 0)
        on += on.empty() ? "LRO" : " and LRO", off += " lro off";
    close(fd);
    if (on.empty())
        return false;
    fprintf(stderr,
            "pktio: %s: receive offload (%s) is on: it merges frames beyond the MTU; TCP aggregates are read "
            "whole and leave as segments, others longer than the outgoing MTU are not sent; to keep every frame "
            "as it came, turn it off with: ethtool -K %s%s\n",
            dev.c_str(), on.c_str(), dev.c_str(), off.c_str());
    return true;
}

int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Respects a CPU affinity set from outside, as by taskset. The call fails where the kernel's
    // mask is larger than cpu_set_t; the online count then stands in, ignoring affinity.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

double monotonic_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void spend_us(int us)
{
    // Spins instead of sleeping, so the CPU stays occupied as real work would keep it. Zero or
    // less returns at once.
    const double end = monotonic_seconds() + us / 1e6;
    while (monotonic_seconds() < end) {
    }
}

std::string capture_open_error(const std::string &file, const std::string &errbuf)
{
    std::string why = errbuf;
    // Drops the leading "FILE: ", its two extra characters being the colon and the space, so the
    // name is not said twice.
    if (why.compare(0, file.size() + 2, file + ": ") == 0)
        why.erase(0, file.size() + 2);
    return "cannot read capture file " + file + ": " + why;
}

namespace {
std::atomic<void *> g_memory_reserve{nullptr};

// operator new calls this when it finds no memory, then tries again. The exchange hands the block
// to one caller only; another gets null, which free ignores.
void give_back_memory_reserve()
{
    // Two threads may fail at once: one frees, the other retries at once.
    free(g_memory_reserve.exchange(nullptr));
    // With no handler left, the next failure throws std::bad_alloc; otherwise operator new would
    // keep calling a handler that has nothing more to free.
    std::set_new_handler(nullptr);
}
} // namespace

void memory_reserve_take(size_t bytes)
{
    // The pointer is stored before the handler is installed, so the handler finds the block. If
    // malloc fails, no handler is set and allocation failures throw as usual.
    if (void *r = malloc(bytes)) {
        g_memory_reserve.store(r);
        std::set_new_handler(give_back_memory_reserve);
    }
}
