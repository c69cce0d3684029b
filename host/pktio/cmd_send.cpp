// SPDX-License-Identifier: BSD-3-Clause
// pktio send IFACE FILE: transmit the frames of a capture file through one
// transmit handle of the back end, by raw transmission, so that oversize TCP
// frames go out as segments. A thread of its own sends, at top speed or
// paced (--pps, --mbps, or the file's own gaps with --multiplier); the main
// thread draws the progress line and takes the signals that stop it.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include "KOVA_runtime_log.h"
#include "backend.h"
#include "census.h"
#include "option_checks.h"
#include "commands.h"
#include "console.h"
#include "host_util.h"
#include "packet_io_internal.h"
#include "report.h"
#include "run_control.h"
#include "segment_plan.h"

namespace {

struct send_options {
    std::string iface;
    std::string file;
    long loops = 1;
    double pps = 0, mbps = 0, multiplier = 0; // 0: not given (top speed)
    bool topspeed = false;
};

// Written by the sending thread, read by the main thread for the progress
// line and, once the sender has stopped, for the summary.
struct send_totals {
    std::atomic<long> frames{0};   // frames handed to the back end
    std::atomic<long> segments{0}; // frames on the wire for the frames that were sent
    std::atomic<long> bytes{0};    // bytes of the frames handed over, as captured
    std::atomic<long> failures{0}; // frames whose send the back end reported failed
    std::atomic<long> empty{0};    // oversize frames accepted without anything to send
    std::atomic<int> last_errno{0}; // why the last failed send failed
};

// The pace of the sender: when frame k of a pass may go. The main thread
// ends a wait at once with stop().
class pacer {
public:
    explicit pacer(const send_options &o) : o_(o) {}
    void start_pass() { pass_start_ = std::chrono::steady_clock::now(), first_ts_ = -1, k_ = 0, bits_ = 0; }
    // Waits until the frame may go; false once stopped.
    bool wait_turn(const pcap_pkthdr &h)
    {
        double at = -1; // seconds after the pass started
        if (o_.pps > 0)
            at = (double)k_ / o_.pps;
        else if (o_.mbps > 0)
            at = bits_ / (o_.mbps * 1e6);
        else if (o_.multiplier > 0) {
            const double ts = (double)h.ts.tv_sec + (double)h.ts.tv_usec / 1e6;
            if (first_ts_ < 0)
                first_ts_ = ts;
            at = std::max(0.0, ts - first_ts_) / o_.multiplier;
        }
        k_++;
        bits_ += 8.0 * h.caplen;
        if (at <= 0)
            return !stopped_.load(std::memory_order_relaxed);
        const auto when = pass_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(at));
        // Short waits are spun (a timed sleep overshoots them); longer ones
        // sleep on the condition that stop() signals.
        if (when - std::chrono::steady_clock::now() > std::chrono::microseconds(200)) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_until(lock, when - std::chrono::microseconds(100),
                           [this] { return stopped_.load(std::memory_order_relaxed); });
        }
        while (std::chrono::steady_clock::now() < when && !stopped_.load(std::memory_order_relaxed)) {
        }
        return !stopped_.load(std::memory_order_relaxed);
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopped_.store(true, std::memory_order_relaxed);
        }
        cv_.notify_all();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    const send_options &o_;
    std::chrono::steady_clock::time_point pass_start_;
    double first_ts_ = -1, bits_ = 0;
    uint64_t k_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> stopped_{false};
};

// A packet-socket address holds 14 bytes, of which the kernel reads 13 as
// the device name: a longer name would send out of another device.
constexpr size_t DEV_NAME_MAX = 13;

// One pass over the file. False when the file cannot be read.
bool send_file_once(const backend &be, void *handle, const send_options &o, send_raw_args_t &args,
                    send_totals &t, pacer &pace, std::string &err)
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
    pace.start_pass();
    while ((rc = pcap_next_ex(in, &hdr, &data)) == 1 && pace.wait_turn(*hdr)) {
        // Raw transmission only reads the frame.
        int sent = be.dl_io_raw_pkt_send(handle, const_cast<u_char *>(data), (int)hdr->caplen, &args, 0);
        t.bytes.fetch_add(hdr->caplen, std::memory_order_relaxed);
        if (sent < 0) {
            t.last_errno.store(errno, std::memory_order_relaxed);
            t.failures.fetch_add(1, std::memory_order_relaxed);
        } else {
            const long n = raw_send_frames_on_wire(data, (int)hdr->caplen);
            t.segments.fetch_add(n, std::memory_order_relaxed);
            // An oversize frame whose IP total length covers no payload (a TSO
            // capture may record 0) is accepted but puts nothing on the wire.
            if (n == 0)
                t.empty.fetch_add(1, std::memory_order_relaxed);
        }
        t.frames.fetch_add(1, std::memory_order_release);
    }
    if (rc == PCAP_ERROR)
        err = o.file + ": " + pcap_geterr(in);
    pcap_close(in);
    return rc != PCAP_ERROR;
}

const char *rate_mode(const send_options &o)
{
    return o.pps > 0 ? "pps" : o.mbps > 0 ? "mbps" : o.multiplier > 0 ? "multiplier" : "topspeed";
}

void print_send(const json_doc &doc, FILE *out)
{
    const auto &t = doc["totals"];
    const long loops = doc["options"]["loop"].get<long>();
    const std::string times = loops == 0 ? "looped until stopped" : std::to_string(loops) + (loops == 1 ? " loop" : " loops");
    fprintf(out, "%s: sent %s (%s)%s\n", doc["device"].get<std::string>().c_str(),
            doc["file"].get<std::string>().c_str(), times.c_str(),
            doc["stopped_by"] == "end" ? "" : (", stopped by " + doc["stopped_by"].get<std::string>()).c_str());
    fprintf(out, "  frames     %ld\n", t["frames"].get<long>());
    fprintf(out, "  segments   %ld\n", t["segments"].get<long>());
    fprintf(out, "  bytes      %ld\n", t["bytes"].get<long>());
    fprintf(out, "  failures   %ld\n", t["failures"].get<long>());
    if (t["without_payload"].get<long>() > 0)
        fprintf(out, "  not sent   %ld (oversize TCP frames whose IP total length covers no payload)\n",
                t["without_payload"].get<long>());
    fprintf(out, "  seconds    %.3f\n", t["seconds"].get<double>());
    fprintf(out, "  rate       %.0f frames/s, %.3f Mbit/s (%s)\n", t["frames_per_second"].get<double>(),
            t["mbps"].get<double>(), doc["options"]["rate"].get<std::string>().c_str());
}

int run_send(const common_options &common, const send_options &o)
{
    report_ctx().options = {{"device", o.iface},     {"file", o.file},         {"loop", o.loops},
                            {"rate", rate_mode(o)},  {"pps", o.pps},           {"mbps", o.mbps},
                            {"multiplier", o.multiplier}};
    if (o.iface.empty() || o.file.empty())
        return report_usage("send needs a device and a capture file: pktio send IFACE FILE (or -i IFACE -r FILE)");
    if ((o.pps > 0) + (o.mbps > 0) + (o.multiplier > 0) + o.topspeed > 1)
        return report_usage("give one of --pps, --mbps, --multiplier and --topspeed");
    // Everything the user can fix is checked before the back end is loaded.
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *probe = pcap_open_offline(o.file.c_str(), errbuf);
    if (probe == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, capture_open_error(o.file, errbuf));
    const int link = pcap_datalink(probe);
    pcap_close(probe);
    if (link != DLT_EN10MB)
        return report_failure(PKTIO_EXIT_FAILED,
                              o.file + ": link type " +
                                  (pcap_datalink_val_to_name(link) ? pcap_datalink_val_to_name(link) : "?") +
                                  " is not Ethernet; only Ethernet frames can be sent");
    if (o.iface.size() > DEV_NAME_MAX)
        return report_usage(o.iface + ": device names longer than " + std::to_string(DEV_NAME_MAX) +
                            " characters cannot be sent to (the kernel would use the first " +
                            std::to_string(DEV_NAME_MAX) + ")");
    if (std::string why; !device_exists(o.iface, why))
        return report_failure(PKTIO_EXIT_FAILED, why);
    std::string err;
    if (!check_raw_socket_capability(err))
        return report_failure(PKTIO_EXIT_FAILED, err);

    backend be;
    if (!backend_load(be, common.backend_path, err))
        return report_failure(PKTIO_EXIT_FAILED, err);
    if (be.dl_io_set_capdev_parallel == nullptr || be.dl_io_get_send_handle == nullptr ||
        be.dl_io_raw_pkt_send == nullptr)
        return report_failure(PKTIO_EXIT_FAILED, be.path + " does not export the transmit functions");

    run_block_signals();
    console_start(console_verbosity(common));
    // Segmentation reports its failures to the host's runtime log.
    if (g_vorn_log_handle == nullptr)
        g_vorn_log_handle = KOVA_create_runtime_log_handle("-", 0);

    be.dl_io_set_capdev_parallel(o.iface.c_str());
    // Kept for the life of the process, as the back end's handles are meant to be.
    static void *handle;
    console_hold_errors();
    handle = be.dl_io_get_send_handle(0);
    if (handle == nullptr)
        return report_failure(PKTIO_EXIT_FAILED,
                              o.iface + ": the back end could not create a transmit handle: " + console_take_errors());
    console_release_errors();
    send_raw_args_t args = {};
    memcpy(args.dev_name, o.iface.c_str(), o.iface.size());

    // The frame count of one pass, for the progress line.
    file_census census;
    if (!census_start(census, o.file, "", err))
        return report_failure(PKTIO_EXIT_FAILED, err);

    send_totals t;
    pacer pace(o);
    std::string send_err;
    const double t0 = monotonic_seconds();
    std::thread sender([&] {
        for (long i = 0; (o.loops == 0 || i < o.loops) && !pace.stopped(); i++)
            if (!send_file_once(be, handle, o, args, t, pace, send_err))
                break;
        run_notify_done();
    });

    std::string stopped_by;
    while ((stopped_by = run_wait(0.25)).empty()) {
        const double secs = monotonic_seconds() - t0;
        const long frames = t.frames.load(std::memory_order_relaxed);
        char line[256];
        const double total = census.done.load(std::memory_order_acquire) ? (double)census.total.read * o.loops : 0;
        snprintf(line, sizeof line, "send: %s%llu frames  %.0f frames/s  %.3f Mbit/s",
                 total > 0 ? (std::to_string((int)(100.0 * frames / total)) + "%  ").c_str() : "",
                 (unsigned long long)frames, secs > 0 ? frames / secs : 0.0,
                 secs > 0 ? t.bytes.load(std::memory_order_relaxed) * 8.0 / secs / 1e6 : 0.0);
        console_progress(line);
    }
    console_progress("");
    pace.stop();
    sender.join();
    census_stop(census);
    const double secs = monotonic_seconds() - t0;
    if (stopped_by == "stdout closed")
        return report_status_of(stopped_by, 0);

    json_doc doc = report_document();
    doc["stopped_by"] = stopped_by;
    doc["device"] = o.iface;
    doc["file"] = o.file;
    const long frames = t.frames.load(), bytes = t.bytes.load(), failures = t.failures.load();
    doc["totals"] = {{"frames", frames},
                     {"frames_read", frames},
                     {"frames_skipped", 0},
                     {"segments", t.segments.load()},
                     {"bytes", bytes},
                     {"failures", failures},
                     {"without_payload", t.empty.load()},
                     {"seconds", secs},
                     {"frames_per_second", secs > 0 ? frames / secs : 0.0},
                     {"mbps", secs > 0 ? bytes * 8.0 / secs / 1e6 : 0.0}};
    if (!send_err.empty())
        return report_failure(PKTIO_EXIT_FAILED, send_err, &doc);
    if (failures > 0) {
        const int why = t.last_errno.load();
        const std::string reason = why != 0 ? strerror(why) : "the back end refused them";
        doc["failure_reason"] = reason;
        if (!report_ctx().json)
            report_emit(doc, print_send, PKTIO_EXIT_FAILED);
        return report_failure(PKTIO_EXIT_FAILED, o.iface + ": " + std::to_string(failures) + " of " +
                                                     std::to_string(frames) + " frames were not sent: " + reason,
                              &doc);
    }
    return report_emit(doc, print_send, report_status_of(stopped_by, PKTIO_EXIT_DONE));
}

} // namespace

static void add_send_command(CLI::App &app, common_options &common, command_action &action)
{
    static send_options opts;
    auto *cmd = app.add_subcommand("send", "transmit the frames of a capture file (pcap or pcapng) onto a device; "
                                           "oversize TCP frames go out as segments of at most 1400 payload bytes");
    cmd->add_option("IFACE,-i", opts.iface, "device to send on");
    cmd->add_option("FILE,-r", opts.file, "capture file to send");
    cmd->add_option("--loop", opts.loops, "send the file N times (0: until stopped)")
        ->check(whole_number_in(0, LONG_MAX, "loop count"))
        ->capture_default_str();
    cmd->add_option("--pps", opts.pps, "send this many frames per second")->check(number_above_zero("packet rate"));
    cmd->add_option("--mbps", opts.mbps, "send at this many megabits per second (frames as captured)")
        ->check(number_above_zero("bit rate"));
    cmd->add_option("--multiplier", opts.multiplier,
                    "keep the file's time stamps, sped up by this factor (1: as captured)")
        ->check(number_above_zero("multiplier"));
    cmd->add_flag("--topspeed", opts.topspeed, "as fast as the device takes them (the default)");
    add_output_options(cmd, common);
    add_tcpdump_flags(cmd, common);
    cmd->callback([&] { action = [&] { return run_send(common, opts); }; });
}

static pktio_command_registrar send_registrar(add_send_command);
