#include "host_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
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

void ensure_standard_descriptors()
{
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

std::string json_text(const nlohmann::ordered_json &doc)
{
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void report_failure(nlohmann::ordered_json &doc, const std::string &error, int status,
                    const std::vector<std::string> &more)
{
    doc["schema"] = 1;
    doc["error"] = error;
    doc["status"] = status;
    fflush(stdout);
    fprintf(stderr, "pktio: %s\n", error.c_str());
    for (const auto &m : more)
        if (m != error)
            fprintf(stderr, "pktio: %s\n", m.c_str());
}

bool check_filter(const std::string &expr, const char *what, int linktype, std::string &err)
{
    if (expr.size() > FILTER_MAX) {
        err = std::string(what) + " of " + std::to_string(expr.size()) + " characters is too long (at most " +
              std::to_string(FILTER_MAX) + ")";
        return false;
    }
    pcap_t *dead = pcap_open_dead(linktype, 65535);
    if (dead == nullptr) {
        err = std::string(what) + ": cannot check it for link type " + link_type_name(linktype);
        return false;
    }
    bpf_program prog;
    bool ok = pcap_compile(dead, &prog, expr.c_str(), 1, 0) == 0;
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
    fprintf(stderr,
            "pktio: %s: link type %s is not Ethernet; the back end reads every frame as Ethernet, so these "
            "frames are not spread by their IP addresses (most land on worker 0)\n",
            source.c_str(), link_type_name(linktype).c_str());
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
