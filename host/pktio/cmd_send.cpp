// pktio send IFACE FILE: transmit the frames of a capture file through one
// transmit handle of the back end, by raw transmission, so that oversize TCP
// frames go out as segments.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "KOVA_runtime_log.h"
#include "backend.h"
#include "commands.h"
#include "host_util.h"
#include "packet_io_internal.h"
#include "sendpacket.h"

namespace {

struct send_options {
    std::string iface;
    std::string file;
    long loops = 1;
};

struct send_totals {
    long frames = 0;   // frames handed to the back end
    long segments = 0; // frames on the wire for the frames that were sent
    long bytes = 0;    // bytes of the frames handed over, as captured
    long failures = 0; // frames whose send the back end reported failed
    long empty = 0;    // oversize frames accepted without anything to send
    int last_errno = 0; // why the last failed send failed
};

// A packet-socket address holds 14 bytes, of which the kernel reads 13 as
// the device name: a longer name would send out of another device.
constexpr size_t DEV_NAME_MAX = 13;

uint16_t be16(const u_char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// How many frames the back end puts on the wire for this one: an oversize
// IPv4 TCP frame is cut into pieces of at most 1400 payload bytes that fit
// 1514 bytes with its headers; everything else goes out as it is.
long frames_on_wire(const u_char *f, uint32_t len)
{
    if (len <= (uint32_t)PIO_FRAME_MAX || len < PIO_ETH_HDR_LEN + 20 || be16(f + 12) != 0x0800 ||
        f[PIO_ETH_HDR_LEN + 9] != IPPROTO_TCP)
        return 1;
    const uint32_t ip_hl = (f[PIO_ETH_HDR_LEN] & 0x0fu) * 4;
    if (ip_hl < 20 || len < PIO_ETH_HDR_LEN + ip_hl + 20)
        return 0;
    const uint32_t tcp_hl = (f[PIO_ETH_HDR_LEN + ip_hl + 12] >> 4) * 4u;
    uint32_t ip_len = be16(f + PIO_ETH_HDR_LEN + 2);
    if (ip_len == 0) // captured before the card's own segmentation
        ip_len = len - PIO_ETH_HDR_LEN;
    const uint32_t fix = PIO_ETH_HDR_LEN + ip_hl + tcp_hl;
    if (tcp_hl < 20 || len < fix || ip_len <= ip_hl + tcp_hl || PIO_ETH_HDR_LEN + ip_len > len)
        return 0;
    return sendpacket_segment_count(ip_len - ip_hl - tcp_hl, (int)fix);
}

std::string self_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "pktio";
    buf[n] = '\0';
    return buf;
}

// The back end sends through a packet socket of this kind; without the
// capability its handle creation would only say "socket error".
bool can_open_packet_socket(std::string &why)
{
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// One pass over the file. False when the file cannot be read.
bool send_file_once(const backend &be, void *handle, const send_options &o, send_raw_args_t &args,
                    send_totals &t, std::string &err)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *in = pcap_open_offline(o.file.c_str(), errbuf);
    if (in == nullptr) {
        err = errbuf;
        return false;
    }
    struct pcap_pkthdr *hdr;
    const u_char *data;
    int rc;
    while ((rc = pcap_next_ex(in, &hdr, &data)) == 1) {
        t.frames++;
        t.bytes += hdr->caplen;
        // Raw transmission only reads the frame.
        int sent = be.dl_io_raw_pkt_send(handle, const_cast<u_char *>(data), (int)hdr->caplen, &args, 0);
        if (sent < 0) {
            t.failures++;
            t.last_errno = errno;
            continue;
        }
        const long n = frames_on_wire(data, hdr->caplen);
        t.segments += n;
        // An oversize frame whose IP total length covers no payload (a TSO
        // capture may record 0) is accepted but puts nothing on the wire.
        if (n == 0)
            t.empty++;
    }
    if (rc == PCAP_ERROR)
        err = o.file + ": " + pcap_geterr(in);
    pcap_close(in);
    return rc != PCAP_ERROR;
}

int run_send(const common_options &common, const send_options &o)
{
    // Everything the user can fix is checked before the back end is loaded.
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *probe = pcap_open_offline(o.file.c_str(), errbuf);
    if (probe == nullptr) {
        fprintf(stderr, "pktio: cannot read capture file: %s\n", errbuf);
        return 1;
    }
    const int link = pcap_datalink(probe);
    pcap_close(probe);
    if (link != DLT_EN10MB) {
        fprintf(stderr, "pktio: %s: link type %s is not Ethernet; only Ethernet frames can be sent\n",
                o.file.c_str(), pcap_datalink_val_to_name(link) ? pcap_datalink_val_to_name(link) : "?");
        return 1;
    }
    if (o.iface.size() > DEV_NAME_MAX) {
        fprintf(stderr, "pktio: %s: device names longer than %zu characters cannot be sent to (the kernel would "
                "use the first %zu)\n", o.iface.c_str(), DEV_NAME_MAX, DEV_NAME_MAX);
        return 1;
    }
    if (if_nametoindex(o.iface.c_str()) == 0) {
        fprintf(stderr, "pktio: %s: no such network device (see ip link)\n", o.iface.c_str());
        return 1;
    }
    std::string why;
    if (!can_open_packet_socket(why)) {
        fprintf(stderr, "pktio: cannot open a raw packet socket (%s): run as root, or: setcap cap_net_raw+ep %s\n",
                why.c_str(), self_path().c_str());
        return 1;
    }

    backend be;
    std::string err;
    if (!backend_load(be, common.backend_path, err)) {
        fprintf(stderr, "pktio: %s\n", err.c_str());
        return 1;
    }
    if (be.dl_io_set_capdev_parallel == nullptr || be.dl_io_get_send_handle == nullptr ||
        be.dl_io_raw_pkt_send == nullptr) {
        fprintf(stderr, "pktio: %s does not export the transmit functions\n", be.path.c_str());
        return 1;
    }
    // Segmentation reports its failures to the host's runtime log.
    if (g_vorn_log_handle == nullptr)
        g_vorn_log_handle = KOVA_create_runtime_log_handle("-", 0);

    be.dl_io_set_capdev_parallel(o.iface.c_str());
    // Kept for the life of the process, as the back end's handles are meant to be.
    static void *handle;
    handle = be.dl_io_get_send_handle(0);
    if (handle == nullptr) {
        fprintf(stderr, "pktio: %s: the back end could not create a transmit handle\n", o.iface.c_str());
        return 1;
    }
    send_raw_args_t args = {};
    memcpy(args.dev_name, o.iface.c_str(), o.iface.size());

    send_totals t;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < o.loops; i++) {
        if (!send_file_once(be, handle, o, args, t, err)) {
            fprintf(stderr, "pktio: %s\n", err.c_str());
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;

    if (common.json) {
        nlohmann::ordered_json doc = {
            {"device", o.iface}, {"file", o.file},           {"loops", o.loops},
            {"frames", t.frames}, {"segments", t.segments},   {"bytes", t.bytes},
            {"failures", t.failures}, {"without_payload", t.empty}, {"seconds", secs},
        };
        if (t.failures > 0)
            doc["failure_reason"] = t.last_errno ? strerror(t.last_errno) : "the back end refused the frame";
        printf("%s\n", json_text(doc).c_str());
    } else {
        printf("%s: sent %s (%ld loop%s)\n", o.iface.c_str(), o.file.c_str(), o.loops, o.loops == 1 ? "" : "s");
        printf("  frames     %ld\n", t.frames);
        printf("  segments   %ld\n", t.segments);
        printf("  bytes      %ld\n", t.bytes);
        printf("  failures   %ld\n", t.failures);
        if (t.empty > 0)
            printf("  not sent   %ld (oversize TCP frames whose IP total length covers no payload)\n", t.empty);
        printf("  seconds    %.3f\n", secs);
    }
    if (t.failures > 0) {
        fprintf(stderr, "pktio: %s: %ld of %ld frames were not sent: %s\n", o.iface.c_str(), t.failures, t.frames,
                t.last_errno ? strerror(t.last_errno) : "the back end refused them");
        return 1;
    }
    return 0;
}

} // namespace

static void add_send_command(CLI::App &app, common_options &common, command_action &action)
{
    static send_options opts;
    auto *cmd = app.add_subcommand("send", "transmit the frames of a capture file (pcap or pcapng) onto a device; "
                                           "oversize TCP frames go out as segments of at most 1400 payload bytes");
    cmd->add_option("IFACE", opts.iface, "device to send on")->required();
    cmd->add_option("FILE", opts.file, "capture file to send")->required();
    cmd->add_option("--loop", opts.loops, "send the file N times")->check(CLI::PositiveNumber);
    cmd->add_flag("--json", common.json, "print one JSON document");
    cmd->callback([&] { action = [&] { return run_send(common, opts); }; });
}

static pktio_command_registrar send_registrar(add_send_command);
