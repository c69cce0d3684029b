// SPDX-License-Identifier: BSD-3-Clause
// Transmission figures: raw sends onto a veth device next to tcpreplay
// sending the same frames onto the same device, and segmentation of 64 KB
// TCP frames through the send seam (no-op sender) and onto the veth.
// Runs in a private network namespace of its own; prints a table.
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netns.h"
#include "pcap_module.h"
#include "tcp_frames.h"

using namespace pio_test;

namespace {

// Least time one measure_raw run lasts. The clock is read between bursts, so a run overshoots by
// up to one burst. The tcpreplay runs don't use it: their length follows from copies times loops.
constexpr double RUN_SECONDS = 1.5;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Reports the whole length as sent, so the caller sees a complete send and carries on with the
// next one.
ssize_t noop_sendto(int, const void *, size_t len, int, const struct sockaddr *, socklen_t) { return (ssize_t)len; }

// The unit of count is the caller's choice, frames or segments, but failures from measure_raw are
// failed calls: one failure there can stand for a whole 64 KB frame.
struct rate {
    double per_sec = 0;
    long count = 0;
    long failures = 0;
};

// Raw sends of one frame for RUN_SECONDS; count is frames, or segments when
// segs_per_frame > 1.
rate measure_raw(void *h, std::vector<uint8_t> frame, const char *dev, long segs_per_frame)
{
    send_raw_args_t args = {};
    snprintf(args.dev_name, sizeof args.dev_name, "%s", dev);
    rate r;
    const double t0 = now();
    double t;
    long frames = 0;
    do {
        // Reading the clock once per 256 sends keeps its cost out of the figure. A failed send
        // still advances frames, so count and the rate are of attempts, to be read beside
        // failures.
        for (int i = 0; i < 256; i++, frames++)
            if (dl_io_raw_pkt_send(h, frame.data(), (int)frame.size(), &args, 0) < 0)
                r.failures++;
        t = now() - t0;
    } while (t < RUN_SECONDS);
    r.count = frames * segs_per_frame;
    // Divides by the measured time, not RUN_SECONDS, because the last burst ends past the limit.
    r.per_sec = (double)r.count / t;
    return r;
}

bool write_copies(const std::string &path, const std::vector<uint8_t> &frame, int copies)
{
    // A dead handle has no capture source; it supplies the link type and snapshot length for the
    // file header.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    if (d == nullptr)
        return false;
    struct pcap_pkthdr h = {};
    // Equal lengths mark the frame as not truncated. The timestamp stays zero for every copy,
    // which does not matter at top speed.
    h.caplen = h.len = (bpf_u_int32)frame.size();
    for (int i = 0; i < copies; i++)
        pcap_dump(reinterpret_cast<u_char *>(d), &h, frame.data());
    pcap_dump_close(d);
    pcap_close(dead);
    return true;
}

// tcpreplay --topspeed from a preloaded file; its own "Rated: ... pps".
rate measure_tcpreplay(const std::string &dev, const std::string &file, int loops)
{
    rate r;
    // Standard error is merged in so that the parser below sees both streams.
    std::string cmd = "tcpreplay --topspeed --preload-pcap --loop=" + std::to_string(loops) + " -i " + dev + " " +
                      file + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        long pkts;
        double secs;
        const char *rated = strstr(line, "Rated:");
        // The skipped byte count is not included in sscanf's result, so 2 means both packets and
        // seconds were read. A figure whose line never matches stays zero.
        if (sscanf(line, " Actual: %ld packets (%*d bytes) sent in %lf seconds", &pkts, &secs) == 2)
            r.count = pkts;
        if (rated != nullptr) {
            // The packet rate follows the megabit figure: from "Rated: 1000.0 Bps, 0.008 Mbps,
            // 15.62 pps" the five characters of "Mbps," are skipped and strtod reads 15.62,
            // stopping at the unit.
            const char *mbps = strstr(rated, "Mbps,");
            if (mbps != nullptr)
                r.per_sec = strtod(mbps + 5, nullptr);
        }
        if (strstr(line, "Failed packets:") != nullptr)
            sscanf(strstr(line, "Failed packets:"), "Failed packets: %ld", &r.failures);
    }
    pclose(p);
    return r;
}

void row(const char *what, const char *size, const rate &r, const char *unit)
{
    printf("| %-44s | %-8s | %12.0f %-9s | %10ld | %8ld |\n", what, size, r.per_sec, unit, r.count, r.failures);
}

} // namespace

int main()
{
    tcp_frame_shape small_shape;
    // 54 is 14 Ethernet, 20 IPv4 and 20 TCP header bytes, leaving 10 bytes of payload here and
    // 1460 in the full frame.
    small_shape.payload = 64 - 54;
    tcp_frame_shape full_shape;
    full_shape.payload = 1514 - 54;
    tcp_frame_shape jumbo_shape;
    jumbo_shape.payload = 65535 - 40; // the largest IPv4 total length
    const auto small = build_tcp_frame(small_shape), full = build_tcp_frame(full_shape),
               jumbo = build_tcp_frame(jumbo_shape);
    // 65495 payload bytes at no more than 1400 per segment need at least 47 segments. This count
    // turns frames into segments in both segmentation rows.
    const long jumbo_segs = sendpacket_segment_count(jumbo_shape.payload, 54);

    printf("| %-44s | %-8s | %22s | %10s | %8s |\n", "measure", "frame", "rate", "count", "failures");
    printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(10, '-').c_str(),
           std::string(24, '-').c_str(), std::string(12, '-').c_str(), std::string(10, '-').c_str());

    // Segmentation alone: copies and checksums, nothing on a wire.
    {
        pcap_send_handle fake = {};
        pio_sendto_fn saved = pio_sendto;
        pio_sendto = noop_sendto;
        rate r = measure_raw(&fake, jumbo, "none", jumbo_segs);
        // Must be restored before the veth rows, or they would time the no-op sender.
        pio_sendto = saved;
        row("segmentation, no-op sender", "64 KB", r, "seg/s");
    }

    std::string why;
    if (!enter_private_netns(why)) {
        printf("(veth figures skipped: %s)\n", why.c_str());
        return 0;
    }
    const std::string a = dev_stem("bnt") + "a", b = dev_stem("bnt") + "b";
    if (!make_veth(a, b)) {
        printf("(veth figures skipped: cannot create %s/%s)\n", a.c_str(), b.c_str());
        return 0;
    }

    // tcpreplay first: the transmit handle's socket takes every protocol and
    // would also be handed a copy of each of tcpreplay's frames.
    char dir[] = "/tmp/pio_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string small_file = std::string(dir) + "/64.pcap", full_file = std::string(dir) + "/1514.pcap";
    const bool have_tcpreplay = system("command -v tcpreplay >/dev/null 2>&1") == 0;
    rate tr_small, tr_full;
    // Sends 100000 x 10 = 1,000,000 small and 20000 x 30 = 600,000 full frames. Without tcpreplay
    // the test stops early and no file is written.
    if (have_tcpreplay && write_copies(small_file, small, 100000) && write_copies(full_file, full, 20000)) {
        tr_small = measure_tcpreplay(a, small_file, 10);
        tr_full = measure_tcpreplay(a, full_file, 30);
    }
    unlink(small_file.c_str());
    unlink(full_file.c_str());
    // rmdir removes only an empty directory, so both files go first; unlinking one that was never
    // written just fails.
    rmdir(dir);

    void *h = dl_io_get_send_handle(0);
    if (h == nullptr)
        return 1;
    // Measured now but printed next to the earlier tcpreplay result, so each pair of rows shares a
    // frame size.
    row("dl_io_raw_pkt_send onto veth", "64 B", measure_raw(h, small, a.c_str(), 1), "frames/s");
    if (have_tcpreplay)
        row("tcpreplay --topspeed onto the same veth", "64 B", tr_small, "frames/s");
    row("dl_io_raw_pkt_send onto veth", "1514 B", measure_raw(h, full, a.c_str(), 1), "frames/s");
    if (have_tcpreplay)
        row("tcpreplay --topspeed onto the same veth", "1514 B", tr_full, "frames/s");
    row("segmentation onto veth (dl_io_raw_pkt_send)", "64 KB", measure_raw(h, jumbo, a.c_str(), jumbo_segs),
        "seg/s");
    if (!have_tcpreplay)
        printf("(tcpreplay not installed: no comparison)\n");
    printf("64 KB frame: IP total length 65535, %ld segments of at most 1400 payload bytes each.\n", jumbo_segs);
    return 0;
}
