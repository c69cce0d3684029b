#include "host_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

bool check_raw_socket_capability(std::string &err)
{
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd >= 0) {
        close(fd);
        return true;
    }
    int e = errno;
    err = std::string("pktio needs to open raw packet sockets (") + strerror(e) +
          "): run it as root, or give the binary the capability: setcap cap_net_raw+ep $(command -v pktio)";
    return false;
}

FILE *json_output_stream()
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved < 0)
        return stdout;
    dup2(STDERR_FILENO, STDOUT_FILENO);
    FILE *out = fdopen(saved, "w");
    return out ? out : stdout;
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

void spend_us(int us)
{
    timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do
        clock_gettime(CLOCK_MONOTONIC, &t);
    while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < us * 1000L);
}
