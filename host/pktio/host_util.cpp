#include "host_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

std::string pktio_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "pktio";
    buf[n] = '\0';
    return buf;
}

bool check_raw_socket_capability(std::string &err)
{
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd >= 0) {
        close(fd);
        return true;
    }
    err = std::string("cannot open a raw packet socket (") + strerror(errno) +
          "): run pktio as root, or give it the capability: setcap cap_net_raw+ep " + pktio_path();
    return false;
}

int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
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
    const double end = monotonic_seconds() + us / 1e6;
    while (monotonic_seconds() < end) {
    }
}

std::string capture_open_error(const std::string &file, const std::string &errbuf)
{
    std::string why = errbuf;
    if (why.compare(0, file.size() + 2, file + ": ") == 0)
        why.erase(0, file.size() + 2);
    return "cannot read capture file " + file + ": " + why;
}
