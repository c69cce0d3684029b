// SPDX-License-Identifier: BSD-3-Clause
// pktio capture and pktio bridge on veth pairs in a private network
// namespace, with a real capture replayed by tcpreplay, and judged by
// independent tools: tcpdump on the far ends (read back with libpcap),
// tcpdump's own filter for what a BPF expression selects, and the kernel's
// interface counters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_devices.h"
#include "netns.h"
#include "replay_child.h"

namespace {

using namespace pio_test;
using json = nlohmann::json;

const std::string PKTIO = PIO_BINARY_DIR "/pktio";
const std::string CAPTURE = PIO_SHARED_DIR "/captures/suricata-verify-smb2-ntlmssp-negotiateflags-input.pcap";
constexpr size_t CAPTURE_FRAMES = 1000;
constexpr uint64_t CAPTURE_BYTES = 108428;
// Slow enough that nothing is lost for lack of speed, even under sanitizers.
const std::string PPS = "2000";

// ---- processes --------------------------------------------------------------------------

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A program started by the test, with standard output and error in files;
// killed on destruction if it still runs.
struct proc {
    pid_t pid = -1;
    std::string out, err;
    int status = -99;

    proc() = default;
    proc(const proc &) = delete;
    ~proc()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void start(const std::vector<std::string> &argv, const std::string &stem)
    {
        out = stem + ".out", err = stem + ".err";
        // Never read what an earlier run left in the files.
        unlink(out.c_str());
        unlink(err.c_str());
        close(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        close(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_APPEND);
            int e = open(err.c_str(), O_WRONLY | O_APPEND);
            dup2(o, 1);
            dup2(e, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            // The thread sanitizer sleeps a second before a process ends; the
            // tests time how fast pktio stops.
            const char *tsan = getenv("TSAN_OPTIONS");
            setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + " atexit_sleep_ms=0").c_str(), 1);
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }

    // Exit status, -1 when killed by a signal, -2 when still running.
    int wait(double timeout_s)
    {
        double end = now_s() + timeout_s;
        while (pid > 0) {
            int st;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                std::string all = output();
                if (has_sanitizer_report(all))
                    ADD_FAILURE() << "sanitizer report:\n" << all;
                break;
            }
            if (now_s() > end)
                return -2;
            usleep(5 * 1000);
        }
        return status;
    }

    bool wait_text(const std::string &file, const std::string &text, double timeout_s)
    {
        double end = now_s() + timeout_s;
        while (now_s() < end) {
            if (slurp(file).find(text) != std::string::npos)
                return true;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return slurp(file).find(text) != std::string::npos;
            }
            usleep(10 * 1000);
        }
        return false;
    }

    std::string output() const { return slurp(out) + slurp(err); }
};

int run(const std::vector<std::string> &argv, const std::string &stem, double timeout_s = 60)
{
    proc p;
    p.start(argv, stem);
    int st = p.wait(timeout_s);
    if (st != 0)
        fprintf(stderr, "%s: status %d\n%s\n", argv[0].c_str(), st, p.output().c_str());
    return st;
}

// tcpdump writing what dev receives to path until stopped, with a ring
// large enough that it keeps up on a loaded machine.
struct sniffer {
    proc p;
    std::string path;
    bool start(const std::string &dev, const std::string &file)
    {
        path = file;
        p.start({"tcpdump", "-i", dev, "-Q", "in", "-n", "-U", "-B", "65536", "-Z", "root", "--immediate-mode", "-w",
                 path},
                path);
        return p.wait_text(p.err, "listening on", 10);
    }
    // Stops it; false (with its report) when the judge itself lost frames.
    void stop()
    {
        usleep(200 * 1000);
        kill(p.pid, SIGINT);
        p.wait(10);
        std::string err = slurp(p.err);
        EXPECT_NE(err.find("\n0 packets dropped by kernel"), std::string::npos) << "tcpdump lost frames:\n" << err;
    }
};

// ---- capture files, read back with libpcap -------------------------------------------------

std::vector<bytes> read_frames(const std::string &path)
{
    std::vector<bytes> v;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) {
        ADD_FAILURE() << path << ": " << err;
        return v;
    }
    pcap_pkthdr *h;
    const u_char *d;
    while (pcap_next_ex(p, &h, &d) == 1)
        v.emplace_back(d, d + h->caplen);
    pcap_close(p);
    return v;
}

// The frames of CAPTURE that match expr, as tcpdump selects them.
std::vector<bytes> tcpdump_select(const std::string &expr, const std::string &dir)
{
    std::string out = dir + "/selected.pcap";
    EXPECT_EQ(run({"tcpdump", "-r", CAPTURE, "-w", out, expr}, out), 0);
    return read_frames(out);
}

// Both IP addresses of a frame (either order), behind any VLAN tags; the
// same text for every frame without IP.
std::string flow_of(const bytes &f)
{
    size_t off = 12;
    while (off + 2 <= f.size() && ((f[off] == 0x81 && f[off + 1] == 0x00) || (f[off] == 0x88 && f[off + 1] == 0xa8)))
        off += 4;
    if (off + 2 > f.size())
        return "non-ip";
    uint16_t et = (uint16_t)(f[off] << 8 | f[off + 1]);
    off += 2;
    size_t a, alen;
    if (et == 0x0800 && f.size() >= off + 20)
        a = off + 12, alen = 4;
    else if (et == 0x86dd && f.size() >= off + 40)
        a = off + 8, alen = 16;
    else
        return "non-ip";
    bytes x(f.begin() + (long)a, f.begin() + (long)(a + alen)), y(f.begin() + (long)(a + alen), f.begin() + (long)(a + 2 * alen));
    if (y < x)
        std::swap(x, y);
    std::string k;
    for (uint8_t c : x)
        k += std::to_string(c) + ".";
    k += "-";
    for (uint8_t c : y)
        k += std::to_string(c) + ".";
    return k;
}

// got holds want's frames byte for byte, in want's order within every flow.
// With exact, all of them; otherwise (drops were reported) a part of them.
void expect_same_per_flow(const std::vector<bytes> &want, const std::vector<bytes> &got, bool exact)
{
    std::map<std::string, std::vector<const bytes *>> w, g;
    for (auto &f : want)
        w[flow_of(f)].push_back(&f);
    for (auto &f : got)
        g[flow_of(f)].push_back(&f);
    if (exact) {
        EXPECT_EQ(got.size(), want.size());
    }
    for (auto &[flow, frames] : g) {
        auto &ref = w[flow];
        size_t j = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            while (j < ref.size() && *ref[j] != *frames[i] && !exact)
                j++;
            ASSERT_LT(j, ref.size()) << "flow " << flow << ": frame " << i << " is not the file's next one";
            ASSERT_TRUE(*ref[j] == *frames[i]) << "flow " << flow << ": frame " << i << " differs or is out of order";
            j++;
        }
        if (exact) {
            EXPECT_EQ(frames.size(), ref.size()) << "flow " << flow;
        }
    }
    if (exact) {
        for (auto &[flow, frames] : w)
            EXPECT_TRUE(g.count(flow)) << "flow " << flow << " never arrived (" << frames.size() << " frames)";
    }
}

// ---- the fixture: a private namespace and a working directory ----------------------------------

class PktioLive : public ::testing::Test {
protected:
    temp_dir dir;
    std::string stem;

    void SetUp() override
    {
        if (!is_root())
            GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";
        for (const char *tool : {"tcpreplay", "tcpdump"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
        if (access(CAPTURE.c_str(), R_OK) != 0)
            GTEST_SKIP() << CAPTURE << " is missing";
        std::string why;
        ASSERT_TRUE(enter_private_netns(why)) << why;
        stem = dev_stem("pkl");
    }

    // pktio with args, started and ready (its start line on stderr).
    void start_pktio(proc &p, const std::vector<std::string> &args, const std::string &name = "pktio")
    {
        std::vector<std::string> argv = {PKTIO};
        argv.insert(argv.end(), args.begin(), args.end());
        p.start(argv, dir.file(name));
        ASSERT_TRUE(p.wait_text(p.err, "Ctrl-C to stop", 10)) << p.output();
    }

    // Stops pktio with SIGINT and returns its JSON summary.
    json stop_pktio(proc &p)
    {
        kill(p.pid, SIGINT);
        EXPECT_EQ(p.wait(10), 0) << p.output();
        try {
            return json::parse(slurp(p.out));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "no JSON summary: " << e.what() << "\n" << p.output();
            return json::object();
        }
    }

    void replay_into(const std::string &dev)
    {
        ASSERT_EQ(run({"tcpreplay", "-q", "-i", dev, "--pps", PPS, CAPTURE}, dir.file("tcpreplay-" + dev)), 0);
    }
};

// ---- pktio capture ------------------------------------------------------------------------------

TEST_F(PktioLive, CaptureCountsAReplayedCaptureAndStopsAsAsked)
{
    struct row {
        const char *what;
        int workers;
        std::vector<std::string> args;
        const char *filter; // what tcpdump should select; "" for all
        int stop_signal;    // 0: pktio stops by itself (--count)
        const char *stopped_by;
    } rows[] = {
        {"count", 3, {"--count", "1000", "--split", "split"}, "", 0, "count"},
        {"filter", 2, {"--filter", "udp", "--polling", "-1"}, "udp", SIGTERM, "SIGTERM"},
    };
    int n = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string a = stem + std::to_string(n) + "a", b = stem + std::to_string(n) + "b";
        n++;
        ASSERT_TRUE(make_veth(a, b));
        std::vector<std::string> args = {"capture", b, "--json", "--workers", std::to_string(r.workers)};
        for (auto arg : r.args)
            args.push_back(arg == "split" ? dir.file("split") : arg);
        proc p;
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args, std::string("pktio-") + r.what));
        replay_into(a);
        EXPECT_EQ(wait_counter([&] { return read_counters(b).rx_packets; }, CAPTURE_FRAMES), CAPTURE_FRAMES);
        usleep(300 * 1000);
        if (r.stop_signal)
            kill(p.pid, r.stop_signal);
        else if (p.wait(20) == -2)
            kill(p.pid, SIGINT); // not every frame was delivered: the drops below must say why
        ASSERT_EQ(p.wait(10), 0) << p.output();
        json doc = json::parse(slurp(p.out));
        auto &tot = doc["totals"];
        const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();

        std::vector<bytes> want = *r.filter ? tcpdump_select(r.filter, dir.path) : read_frames(CAPTURE);
        uint64_t want_bytes = 0;
        for (auto &f : want)
            want_bytes += f.size();
        if (!*r.filter) {
            ASSERT_EQ(want.size(), CAPTURE_FRAMES);
            ASSERT_EQ(want_bytes, CAPTURE_BYTES);
        }
        if (!*r.filter) {
            // Every frame that reached the device is delivered or counted as dropped.
            EXPECT_EQ(tot["frames"].get<uint64_t>() + drops, CAPTURE_FRAMES) << doc.dump(1);
        }
        if (drops == 0) {
            EXPECT_EQ(tot["frames"].get<uint64_t>(), want.size()) << doc.dump(1);
            EXPECT_EQ(tot["bytes"].get<uint64_t>(), want_bytes);
            EXPECT_EQ(doc["stopped_by"], r.stopped_by);
        } else {
            printf("%s: %llu frames dropped (reported)\n", r.what, (unsigned long long)drops);
            EXPECT_LE(tot["frames"].get<uint64_t>(), want.size());
        }
        EXPECT_EQ(doc["workers"].size(), (size_t)r.workers);
        if (doc.contains("split")) {
            // Each worker's file holds what that worker received, whole.
            uint64_t in_files = 0;
            for (int t = 0; t < r.workers; t++) {
                auto frames = read_frames(dir.file("split/worker-" + std::to_string(t) + ".pcap"));
                EXPECT_EQ(frames.size(), doc["workers"][t]["frames"].get<uint64_t>()) << t;
                in_files += frames.size();
            }
            EXPECT_EQ(in_files, tot["frames"].get<uint64_t>());
            EXPECT_TRUE(doc["split"]["incomplete"].empty());
        }
    }
}

// Frames of 14 bytes or less reach no callback; they are counted as
// skipped, so that what the device received adds up, in capture and in-line.
TEST_F(PktioLive, ShortFramesAreCountedAsSkipped)
{
    for (const char *cmd : {"capture", "bridge"}) {
        SCOPED_TRACE(cmd);
        const std::string s = stem + cmd[0], a = s + "a", u = s + "u", d = s + "d", b = s + "b";
        ASSERT_TRUE(make_veth(a, u));
        const bool bridge = std::string(cmd) == "bridge";
        if (bridge) {
            ASSERT_TRUE(make_veth(d, b));
        }
        proc p;
        std::vector<std::string> args = {cmd, u};
        if (bridge)
            args.push_back(d);
        args.insert(args.end(), {"--json", "--workers", "2"});
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args, std::string("pktio-short-") + cmd));
        int into = packet_socket(a);
        ASSERT_GE(into, 0);
        constexpr uint64_t SENT = 250, SHORT = 100;
        for (uint32_t i = 0; i < SENT; i++) {
            bytes f = live_frame(i, 100, 1, 2);
            if (i % 5 < 2)
                f.resize(14); // the Ethernet header alone
            ASSERT_TRUE(send_frame(into, f));
            usleep(200);
        }
        close(into);
        EXPECT_EQ(wait_counter([&] { return read_counters(u).rx_packets; }, SENT), SENT);
        usleep(300 * 1000);
        json doc = stop_pktio(p);
        auto &tot = doc["totals"];
        ASSERT_TRUE(tot["frames_skipped"].is_number()) << doc.dump(1);
        const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
        EXPECT_EQ(tot["frames"].get<uint64_t>() + tot["frames_skipped"].get<uint64_t>() + drops, SENT) << doc.dump(1);
        if (drops == 0) {
            EXPECT_EQ(tot["frames_skipped"].get<uint64_t>(), SHORT);
        }
        if (bridge) {
            EXPECT_EQ(tot["forwarded"][0].get<uint64_t>() + tot["refused"][0].get<uint64_t>() +
                          tot["forward_failed"][0].get<uint64_t>(),
                      tot["frames"].get<uint64_t>());
        }
    }
}

TEST_F(PktioLive, SignalOrDurationEndsAQuietCaptureWithinASecond)
{
    struct row {
        int sig; // 0: --duration 1
        const char *polling;
        const char *stopped_by;
    } rows[] = {{SIGINT, "0", "SIGINT"}, {SIGTERM, "0", "SIGTERM"}, {SIGINT, "-1", "SIGINT"}, {0, "0", "duration"}};
    const std::string a = stem + "a", b = stem + "b";
    ASSERT_TRUE(make_veth(a, b));
    for (auto &r : rows) {
        SCOPED_TRACE(r.stopped_by + std::string(" polling ") + r.polling);
        proc p;
        std::vector<std::string> args = {"capture", b, "--json", "--workers", "2", "--polling", r.polling};
        if (!r.sig)
            args.insert(args.end(), {"--duration", "1"});
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args));
        // pktio's duration runs from its start-up, which has ended by the
        // time it says it is capturing (a loaded or sanitized build takes
        // a while to get there: that time is not the stop's).
        const double ready = now_s();
        double asked;
        if (r.sig) {
            usleep(300 * 1000);
            asked = now_s();
            kill(p.pid, r.sig);
        } else {
            asked = ready + 1.0;
        }
        ASSERT_EQ(p.wait(5), 0) << p.output();
        double took = now_s() - asked;
        EXPECT_LT(took, 1.0) << "ended " << took << " s after it was asked to";
        json doc = json::parse(slurp(p.out));
        EXPECT_EQ(doc["stopped_by"], r.stopped_by);
        EXPECT_EQ(doc["totals"]["frames"], 0);
    }
}

TEST_F(PktioLive, ErrorsAreOneClearLine)
{
    const std::string a = stem + "a", b = stem + "b", u = stem + "u", d = stem + "d", n = stem + "n", m = stem + "m";
    ASSERT_TRUE(make_veth(a, b));
    ASSERT_TRUE(make_veth(u, d));
    ASSERT_TRUE(make_veth(n, m));
    ASSERT_EQ(sh("ip link set " + n + " down"), 0);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string on_stderr;
        bool summary = false; // the run got as far as a summary on stdout
    } rows[] = {
        // A missing device: one message, whichever command.
        {{"capture", "nosuch0"}, 1, "pktio: nosuch0: no such network device (see ip link, or pktio -D)"},
        {{"send", "nosuch2", CAPTURE}, 1, "pktio: nosuch2: no such network device (see ip link, or pktio -D)"},
        {{"capture", b, "--filter", "bogus(("}, 2, "pktio: filter 'bogus((' does not compile"},
        {{"capture", "abcdefghijklmn"}, 2, "pktio: device name 'abcdefghijklmn' is too long"},
        {{"bridge", u, "nosuch1"}, 1, "pktio: nosuch1: no such network device (see ip link, or pktio -D)"},
        {{"bridge", u, u}, 2, "must differ (for one device use --one-arm"},
        {{"bridge", u}, 2, "pktio: bridge needs two devices"},
        {{"bridge", "--one-arm", u, d}, 2, "pktio: bridge --one-arm IFACE takes no other device"},
        {{"bridge", u, d, "--drop", "udp port"}, 2, "pktio: --drop 'udp port' does not compile"},
        // A filter is checked for the link type it will run on: the "any"
        // device has no Ethernet header.
        {{"capture", "any", "--filter", "ether host 02:00:00:00:00:99"}, 2,
         "pktio: filter 'ether host 02:00:00:00:00:99' does not compile for link type LINUX_SLL"},
        {{"bridge", u, d, "--filter", std::string(1024, '(')}, 2,
         "pktio: filter of 1024 characters is too long (at most 1023)"},
        {{"bridge", u, d, "--drop", "udp or " + std::string(1100, ' ') + "tcp"}, 2,
         "pktio: --drop of 1110 characters is too long"},
        // The kernel reads 13 characters of a packet socket's device name.
        {{"send", "abcdefghijklmn", CAPTURE}, 2, "pktio: abcdefghijklmn: device names longer than 13 characters"},
        {{"send", n, CAPTURE}, 1, "pktio: " + n + ": 1000 of 1000 frames were not sent: Network is down", true},
    };
    for (auto &r : rows) {
        std::vector<std::string> argv = {PKTIO};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        proc p;
        p.start(argv, dir.file("err"));
        ASSERT_EQ(p.wait(10), r.status) << p.output();
        std::string err = slurp(p.err), out = slurp(p.out);
        EXPECT_NE(err.find(r.on_stderr), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Standard output is the report only: nothing of a failed start.
        if (!r.summary) {
            EXPECT_EQ(out, "") << out;
        }
    }
}

TEST_F(PktioLive, DeviceGoingAwayEndsWithTheCaptureError)
{
    for (bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "tables");
        const std::string a = stem + (as_json ? "ja" : "ta"), b = stem + (as_json ? "jb" : "tb");
        ASSERT_TRUE(make_veth(a, b));
        proc p;
        std::vector<std::string> args = {"capture", b, "--workers", "2"};
        if (as_json)
            args.insert(args.end(), {"--json", "-v"});
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args));
        replay_into(a);
        wait_counter([&] { return read_counters(b).rx_packets; }, CAPTURE_FRAMES);
        usleep(300 * 1000);
        ASSERT_EQ(sh("ip link del " + a), 0);
        EXPECT_EQ(p.wait(5), 1) << p.output();
        // The back end's own "pcap err" line only with -v: pktio's message
        // says it once.
        EXPECT_EQ(p.output().find("pcap err, ") != std::string::npos, as_json) << p.output();
        // pktio names the device, and reports what was delivered before.
        const std::string err = slurp(p.err), out = slurp(p.out);
        EXPECT_NE(err.find("pktio: " + b + ": the device is gone (removed, renamed or moved to another namespace); the capture stopped\n"), std::string::npos) << err;
        if (as_json) {
            json doc = json::parse(out);
            EXPECT_EQ(doc["status"], 1);
            EXPECT_EQ(doc["stopped_by"], "failed");
            EXPECT_NE(doc["error"].get<std::string>().find(b), std::string::npos);
            const uint64_t drops = doc["totals"]["app_drops"].get<uint64_t>() + doc["totals"]["lib_drops"].get<uint64_t>();
            EXPECT_EQ(doc["totals"]["frames"].get<uint64_t>() + drops, CAPTURE_FRAMES) << out;
        } else {
            EXPECT_NE(out.find("capture " + b + " with 2 workers, stopped by a capture error"), std::string::npos) << out;
        }
    }
}

// Every capture thread of a device meets its end at once: the process still
// ends once, on one thread, with the report (a second exit() ran the exit
// handlers under each other, and crashed about every second run). Twenty
// runs, the capture and the bridge by turns, four capture threads a device.
TEST_F(PktioLive, DeviceGoingAwayUnderFourCaptureThreadsEndsOnceWithTheReport)
{
    setenv("PACKET_IO_CAPTURE_THREADS", "4", 1);
    struct unset_after {
        ~unset_after() { unsetenv("PACKET_IO_CAPTURE_THREADS"); }
    } unset;
    for (int run = 0; run < 20; run++) {
        const bool bridge = run % 2 == 1;
        SCOPED_TRACE("run " + std::to_string(run) + (bridge ? ", bridge" : ", capture"));
        const std::string n = std::to_string(run);
        const std::string a = stem + "a" + n, b = stem + "b" + n, c = stem + "c" + n, d = stem + "d" + n;
        ASSERT_TRUE(make_veth(a, b));
        if (bridge) {
            ASSERT_TRUE(make_veth(c, d));
        }
        proc p;
        std::vector<std::string> args = {"capture", b, "--workers", "2"};
        if (bridge)
            args = {"bridge", b, c, "--workers", "2"};
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args, "pktio" + n));
        ASSERT_EQ(sh("ip link del " + a), 0);
        EXPECT_EQ(p.wait(10), 1) << p.output();
        const std::string err = slurp(p.err), out = slurp(p.out);
        const std::string gone = "pktio: " + b + ": the device is gone (removed, renamed or moved to another namespace); the capture stopped\n";
        const size_t at = err.find(gone);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(gone, at + 1), std::string::npos) << "said twice:\n" << err;
        EXPECT_NE(out.find("stopped by a capture error"), std::string::npos) << out;
        if (bridge)
            sh("ip link del " + c);
    }
}

// ---- pktio bridge ---------------------------------------------------------------------------------

// A -- veth -- [U  bridge  D] -- veth -- B: the capture replayed into A
// arrives in B unchanged and in order per flow, and back from B to A; the
// bridge counts each direction; nothing it forwards comes round again.
TEST_F(PktioLive, BridgeForwardsARealCaptureUnchangedBothWays)
{
    const std::vector<bytes> file = read_frames(CAPTURE);
    ASSERT_EQ(file.size(), CAPTURE_FRAMES);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::string s = stem + std::to_string(workers);
        const std::string a = s + "a", u = s + "u", d = s + "d", b = s + "b";
        ASSERT_TRUE(make_veth(a, u));
        ASSERT_TRUE(make_veth(d, b));
        sniffer at_a, at_b;
        ASSERT_TRUE(at_a.start(a, dir.file(a + ".pcap")));
        ASSERT_TRUE(at_b.start(b, dir.file(b + ".pcap")));
        proc p;
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, {"bridge", u, d, "--json", "--workers", std::to_string(workers)}));

        replay_into(a);
        wait_counter([&] { return read_counters(b).rx_packets; }, CAPTURE_FRAMES);
        replay_into(b);
        wait_counter([&] { return read_counters(a).rx_packets; }, CAPTURE_FRAMES);
        usleep(300 * 1000); // anything looping would show now
        json doc = stop_pktio(p);
        at_a.stop();
        at_b.stop();

        auto &tot = doc["totals"];
        const uint64_t fwd[2] = {tot["accepted"][0], tot["accepted"][1]};
        const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
        EXPECT_EQ(tot["refused"][0], 0);
        EXPECT_EQ(tot["refused"][1], 0);
        EXPECT_EQ(tot["after_stop"], 0);
        // Every frame sent is forwarded or counted as dropped.
        EXPECT_EQ(fwd[0] + fwd[1] + drops, 2 * CAPTURE_FRAMES) << doc.dump(1);
        EXPECT_EQ(read_counters(u).rx_packets, CAPTURE_FRAMES);
        EXPECT_EQ(read_counters(d).rx_packets, CAPTURE_FRAMES);
        // What the far ends received is what the bridge forwarded, once.
        EXPECT_EQ(read_counters(b).rx_packets, fwd[0]);
        EXPECT_EQ(read_counters(a).rx_packets, fwd[1]);
        EXPECT_EQ(read_counters(d).tx_packets, fwd[0]);
        EXPECT_EQ(read_counters(u).tx_packets, fwd[1]);

        auto got_b = read_frames(at_b.path), got_a = read_frames(at_a.path);
        EXPECT_EQ(got_b.size(), fwd[0]);
        EXPECT_EQ(got_a.size(), fwd[1]);
        expect_same_per_flow(file, got_b, drops == 0);
        expect_same_per_flow(file, got_a, drops == 0);
        if (workers == 1 && drops == 0) {
            EXPECT_TRUE(got_b == file) << "one worker keeps the file's order";
        }
    }
}

TEST_F(PktioLive, BridgeDropExpressionRefusesMatchingFrames)
{
    const std::string a = stem + "a", u = stem + "u", d = stem + "d", b = stem + "b";
    ASSERT_TRUE(make_veth(a, u));
    ASSERT_TRUE(make_veth(d, b));
    const std::vector<bytes> want = tcpdump_select("not udp", dir.path);
    ASSERT_GT(want.size(), 0u);
    ASSERT_LT(want.size(), CAPTURE_FRAMES);
    sniffer at_b;
    ASSERT_TRUE(at_b.start(b, dir.file("b.pcap")));
    proc p;
    ASSERT_NO_FATAL_FAILURE(start_pktio(p, {"bridge", u, d, "--drop", "udp", "--json", "--workers", "2"}));
    replay_into(a);
    // Done once what should pass is downstream (a loaded machine may take
    // seconds); then a moment for the refusals of the other worker.
    wait_counter([&] { return read_counters(b).rx_packets; }, want.size(), 20000);
    usleep(300 * 1000);
    json doc = stop_pktio(p);
    at_b.stop();

    auto &tot = doc["totals"];
    const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
    const uint64_t fwd = tot["accepted"][0], refused = tot["refused"][0];
    EXPECT_EQ(fwd + refused + drops, CAPTURE_FRAMES) << doc.dump(1);
    if (drops == 0) {
        EXPECT_EQ(fwd, want.size());
        EXPECT_EQ(refused, CAPTURE_FRAMES - want.size());
    }
    EXPECT_EQ(tot["accepted"][1], 0);
    auto got = read_frames(at_b.path);
    EXPECT_EQ(got.size(), fwd);
    EXPECT_EQ(read_counters(b).rx_packets, fwd);
    expect_same_per_flow(want, got, drops == 0);
}

// The bridge calls forwarded only what the kernel took: a frame too long
// for the outgoing device is counted as not sent, with the reason; frames
// beyond the capture's usual snapshot length leave whole; after --count
// nothing more is forwarded, so downstream gets exactly what was counted.
// Judged by what the kernel handed to the bridge's device (U) and what came
// out at the far end (B).
TEST_F(PktioLive, BridgeCountsWhatTheKernelSent)
{
    struct row {
        const char *what;
        int mtu_in, mtu_out;
        std::vector<size_t> sizes; // sent into A, in this order
        uint64_t count;            // --count; 0: stopped by SIGINT
        uint64_t forwarded, not_sent;
        const char *reason;
    } rows[] = {
        {"frames too long downstream", 9000, 1500, {}, 0, 20, 20, "Message too long"},
        {"frames beyond 16384 bytes", 30000, 30000, std::vector<size_t>(10, 20042), 0, 10, 0, ""},
        {"--count", 1500, 1500, std::vector<size_t>(100, 142), 50, 50, 0, ""},
    };
    for (int i = 0; i < 20; i++)
        rows[0].sizes.insert(rows[0].sizes.end(), {8042, 142});
    int k = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string s = stem + std::to_string(k++), a = s + "a", u = s + "u", d = s + "d", b = s + "b";
        ASSERT_TRUE(make_veth(a, u));
        ASSERT_TRUE(make_veth(d, b));
        for (auto &[dev, mtu] : {std::pair{a, r.mtu_in}, {u, r.mtu_in}, {d, r.mtu_out}, {b, r.mtu_out}})
            ASSERT_EQ(sh("ip link set " + dev + " mtu " + std::to_string(mtu)), 0);
        proc p;
        std::vector<std::string> args = {"bridge", u, d, "--json", "--workers", "2"};
        if (r.count)
            args.insert(args.end(), {"--count", std::to_string(r.count)});
        ASSERT_NO_FATAL_FAILURE(start_pktio(p, args));
        const dev_counters u0 = read_counters(u), d0 = read_counters(d), b0 = read_counters(b);
        int into = packet_socket(a);
        ASSERT_GE(into, 0);
        uint64_t sent_bytes = 0;
        for (size_t i = 0; i < r.sizes.size(); i++) {
            ASSERT_TRUE(send_frame(into, live_frame((uint32_t)i, r.sizes[i], 1, 2)));
            sent_bytes += r.sizes[i];
            usleep(1000);
        }
        close(into);
        json doc;
        if (r.count) {
            EXPECT_EQ(p.wait(20), 0) << p.output();
            doc = json::parse(slurp(p.out));
        } else {
            // All frames are of one flow, so one worker takes them in order:
            // the bridge is done with them once the last one expected at B is
            // there, however long a loaded machine makes that. (Were some
            // dropped, the wait ends at its bound and the counts say so.)
            wait_counter([&] { return read_counters(b).rx_packets - b0.rx_packets; }, r.forwarded, 20000);
            doc = stop_pktio(p);
        }
        auto &tot = doc["totals"];
        const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
        const uint64_t fwd = tot["forwarded"][0], failed = tot["forward_failed"][0];
        const uint64_t handled = fwd + failed + tot["refused"][0].get<uint64_t>();
        const uint64_t after = tot["after_stop"].get<uint64_t>();
        const uint64_t offered = read_counters(u).rx_packets - u0.rx_packets;
        const uint64_t arrived = read_counters(b).rx_packets - b0.rx_packets;
        // Forwards that the kernel took and then dropped itself, or refused
        // (ENOBUFS: a forward not sent), in the shared backlog.
        const uint64_t kernel_dropped = read_counters(d).tx_dropped - d0.tx_dropped;
        EXPECT_LE(arrived, fwd) << doc.dump(1);
        EXPECT_LE(fwd, arrived + kernel_dropped) << doc.dump(1);
        if (r.count) {
            // pktio ends at the count: the frames after it reached its
            // callback before it ended (after_stop) or never.
            EXPECT_EQ(handled, r.count) << doc.dump(1);
            EXPECT_LE(handled + after + drops, offered) << doc.dump(1);
        } else {
            EXPECT_EQ(handled + after + drops, offered) << doc.dump(1);
        }
        if (kernel_dropped > 0)
            printf("%s: the kernel dropped %llu forwards\n", r.what, (unsigned long long)kernel_dropped);
        if (drops == 0 && kernel_dropped == 0 && offered == r.sizes.size()) {
            EXPECT_EQ(fwd, r.forwarded);
            EXPECT_EQ(failed, r.not_sent);
            EXPECT_EQ(tot["forward_errors"][0], r.reason);
            if (r.mtu_out == 30000) {
                EXPECT_EQ(read_counters(b).rx_bytes - b0.rx_bytes, sent_bytes) << "frames cut on the way";
            }
        }
        EXPECT_TRUE(doc["device_drops"].contains(u)) << doc.dump(1);
    }
}

// The MTU raised under a running bridge: the capture slots stay the size of
// the frame when capture began, but a longer frame is read whole and leaves
// whole (here UDP, so nothing cuts it). Where the outgoing device's MTU was
// not raised, the frame cannot be carried: it counts as not sent, and the
// first says why, naming the device and the MTU. The sums add up with what
// the kernel handed to the bridge's device either way.
TEST_F(PktioLive, BridgeCarriesFramesLongerThanItsSlotAfterAnMtuRise)
{
    const std::string a = stem + "a", u = stem + "u", d = stem + "d", b = stem + "b";
    ASSERT_TRUE(make_veth(a, u));
    ASSERT_TRUE(make_veth(d, b));
    proc p;
    ASSERT_NO_FATAL_FAILURE(start_pktio(p, {"bridge", u, d, "--json", "--workers", "2"}));
    for (const auto &dev : {a, u, d, b})
        ASSERT_EQ(sh("ip link set " + dev + " mtu 9000"), 0);
    constexpr uint64_t N = 20;
    auto offer = [&](uint32_t first) {
        int into = packet_socket(a);
        ASSERT_GE(into, 0);
        for (uint32_t i = first; i < first + 2 * N; i++) {
            ASSERT_TRUE(send_frame(into, live_frame(i, i % 2 == 0 ? 8042 : 142, 1, 2)));
            usleep(1000);
        }
        close(into);
    };
    const dev_counters u0 = read_counters(u), b0 = read_counters(b);
    ASSERT_NO_FATAL_FAILURE(offer(0));
    wait_counter([&] { return read_counters(b).rx_packets - b0.rx_packets; }, 2 * N, 20000);
    const uint64_t whole_bytes = read_counters(b).rx_bytes - b0.rx_bytes;
    // The way out back at 1500: the long frames have nowhere to go.
    ASSERT_EQ(sh("ip link set " + d + " mtu 1500"), 0);
    const dev_counters b1 = read_counters(b);
    ASSERT_NO_FATAL_FAILURE(offer(2 * N));
    wait_counter([&] { return read_counters(b).rx_packets - b1.rx_packets; }, N, 20000);
    usleep(200 * 1000);
    json doc = stop_pktio(p);
    auto &tot = doc["totals"];
    const uint64_t offered = read_counters(u).rx_packets - u0.rx_packets;
    const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
    EXPECT_FALSE(tot.contains("frames_longer_than_slot")) << doc.dump(1);
    EXPECT_EQ(tot["frames"].get<uint64_t>() + tot["frames_skipped"].get<uint64_t>() + drops +
                  tot["after_stop"].get<uint64_t>(),
              offered)
        << doc.dump(1);
    if (offered == 4 * N && drops == 0) {
        EXPECT_EQ(tot["frames"].get<uint64_t>(), 4 * N) << doc.dump(1);
        EXPECT_EQ(tot["forwarded"][0].get<uint64_t>(), 3 * N) << doc.dump(1);
        EXPECT_EQ(tot["forward_failed"][0].get<uint64_t>(), N) << doc.dump(1);
        EXPECT_EQ(tot["forward_errors"][0].get<std::string>(), strerror(EMSGSIZE)) << doc.dump(1);
        EXPECT_EQ(whole_bytes, N * (8042 + 142)) << "a frame was cut on the way";
        EXPECT_EQ(read_counters(b).rx_bytes - b1.rx_bytes, N * 142) << "a frame beyond the MTU left";
    }
    EXPECT_EQ(tot["app_drops"].get<uint64_t>(), 0u) << "counted as full queues: " << doc.dump(1);
    const std::string err = slurp(p.err);
    EXPECT_EQ(err.find("longer than its capture slot"), std::string::npos) << err;
    const std::string said = "[Warning]device '" + u + "': a frame of 8042 bytes that is not TCP is longer than "
                             "device '" + d + "' carries (MTU 1500)";
    const size_t at = err.find(said);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("carries (MTU", at + said.size()), std::string::npos) << "said twice:\n" << err;
}

// One arm: frames go back out of the device they came in on, with the
// host's adjustment (destination and source swapped), and are not captured
// again on the way out.
TEST_F(PktioLive, OneArmBridgeSendsFramesBackWithSwappedAddresses)
{
    const std::string a = stem + "a", u = stem + "u";
    ASSERT_TRUE(make_veth(a, u));
    std::vector<bytes> want = read_frames(CAPTURE);
    for (auto &f : want)
        std::swap_ranges(f.begin(), f.begin() + 6, f.begin() + 6);
    sniffer at_a;
    ASSERT_TRUE(at_a.start(a, dir.file("a.pcap")));
    proc p;
    ASSERT_NO_FATAL_FAILURE(start_pktio(p, {"bridge", "--one-arm", u, "--json", "--workers", "2"}));
    replay_into(a);
    wait_counter([&] { return read_counters(a).rx_packets; }, CAPTURE_FRAMES);
    usleep(300 * 1000);
    json doc = stop_pktio(p);
    at_a.stop();

    auto &tot = doc["totals"];
    const uint64_t drops = tot["app_drops"].get<uint64_t>() + tot["lib_drops"].get<uint64_t>();
    const uint64_t fwd = tot["accepted"][0];
    EXPECT_EQ(fwd + drops, CAPTURE_FRAMES) << doc.dump(1);
    EXPECT_EQ(tot["accepted"][1], 0);
    EXPECT_EQ(read_counters(u).rx_packets, CAPTURE_FRAMES);
    EXPECT_EQ(read_counters(u).tx_packets, fwd);
    EXPECT_EQ(read_counters(a).rx_packets, fwd);
    auto got = read_frames(at_a.path);
    EXPECT_EQ(got.size(), fwd);
    expect_same_per_flow(want, got, drops == 0);
}

// ---- TCP through the bridge between two end hosts ---------------------------------------------

// The kernel's TCP counter of segments dropped for a bad checksum, in the
// namespace of ns (v4 and v6 share it).
long tcp_in_csum_errors(const inner_netns &ns, const std::string &dir)
{
    const std::string f = dir + "/snmp";
    if (ns.run("cat /proc/net/snmp > " + f) != 0)
        return -1;
    std::istringstream in(slurp(f));
    std::string names, values, line;
    while (std::getline(in, line))
        if (line.rfind("Tcp: ", 0) == 0)
            (names.empty() ? names : values) = line;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "InCsumErrors")
            return std::stol(value);
    return -1;
}

// One end of the exchange: a request of each size in turn, answered with
// its bytes inverted. Every message fits one segment, so the senders need no
// segmentation offload.
const std::vector<size_t> TCP_SIZES = {1, 64, 536, 1000, 1400, 7, 1200};

int set_timeouts(int fd)
{
    timeval tv{5, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) | setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool read_all(int fd, uint8_t *p, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

sockaddr_storage tcp_addr(int family, const char *ip, int port, socklen_t *len)
{
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        *len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        *len = sizeof *a;
    }
    return ss;
}

// 0 when every answer came back right; otherwise the step that failed.
int tcp_server(int family, const char *ip, int port, int ready_fd)
{
    int s = socket(family, SOCK_STREAM, 0), one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    sockaddr_storage a = tcp_addr(family, ip, port, &len);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(s, 1) != 0)
        return 2;
    (void)!write(ready_fd, "r", 1);
    int c = accept(s, nullptr, nullptr);
    if (c < 0 || set_timeouts(c) != 0)
        return 3;
    for (size_t n : TCP_SIZES) {
        std::vector<uint8_t> buf(n);
        if (!read_all(c, buf.data(), n))
            return 4;
        for (auto &x : buf)
            x = (uint8_t)~x;
        if (write(c, buf.data(), n) != (ssize_t)n)
            return 5;
    }
    close(c);
    return 0;
}

int tcp_client(int family, const char *ip, int port)
{
    int s = socket(family, SOCK_STREAM, 0);
    socklen_t len;
    sockaddr_storage a = tcp_addr(family, ip, port, &len);
    if (set_timeouts(s) != 0 || connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0)
        return 10;
    for (size_t n : TCP_SIZES) {
        std::vector<uint8_t> out(n), back(n);
        for (size_t i = 0; i < n; i++)
            out[i] = (uint8_t)(i * 13 + n);
        if (write(s, out.data(), n) != (ssize_t)n)
            return 11;
        if (!read_all(s, back.data(), n))
            return 12;
        for (size_t i = 0; i < n; i++)
            if (back[i] != (uint8_t)~out[i])
                return 13;
    }
    close(s);
    return 0;
}

// Exit status of child c, waited for at most timeout_s; -2 when it ran on.
int wait_child(pid_t c, double timeout_s)
{
    for (double end = now_s() + timeout_s; now_s() < end; usleep(10 * 1000)) {
        int st;
        if (waitpid(c, &st, WNOHANG) == c)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
    return -2;
}

// A [U  bridge  D] B, where A and B are end hosts in namespaces of their own
// and the veths keep their default offloads: their stacks leave TCP
// checksums to the device, and the bridge finishes them before it forwards.
// A TCP exchange over IPv4 and over IPv6 completes, and neither end counts
// a segment with a bad checksum.
TEST(PktioBridgeTcp, TcpExchangeBetweenNamespacesWithDefaultOffloads)
{
    if (!is_root())
        GTEST_SKIP() << "needs root (network namespaces, veth devices, packet sockets)";
    if (sh("command -v nsenter") != 0)
        GTEST_SKIP() << "nsenter (util-linux) is not installed";
    std::string why;
    ASSERT_TRUE(enter_private_netns(why)) << why;
    temp_dir dir;
    const std::string s = dev_stem("pkt"), a = s + "a", u = s + "u", d = s + "d", b = s + "b";
    ASSERT_TRUE(make_veth(a, u));
    ASSERT_TRUE(make_veth(d, b));
    if (sh("command -v ethtool") == 0) {
        // What makes the case: the end's stack leaves its checksums undone.
        EXPECT_EQ(sh("ethtool -k " + a + " | grep -q '^tx-checksumming: on'"), 0) << "veth default changed";
    }
    inner_netns host_a, host_b;
    ASSERT_TRUE(host_a.start() && host_b.start());
    ASSERT_TRUE(host_a.take(a) && host_b.take(b));
    for (auto [ns, dev, n] : {std::tuple{&host_a, a, 1}, {&host_b, b, 2}}) {
        const std::string i = std::to_string(n);
        ASSERT_EQ(ns->run("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=0 && ip addr add 10.31.0." + i + "/24 dev " +
                          dev + " && ip addr add fd31::" + i + "/64 dev " + dev + " nodad && ip link set " + dev + " up"),
                  0);
    }
    proc p;
    p.start({PKTIO, "bridge", u, d, "--json", "--workers", "2"}, dir.file("pktio"));
    ASSERT_TRUE(p.wait_text(p.err, "Ctrl-C to stop", 10)) << p.output();

    int port = 5031;
    for (const auto &row : {std::pair{AF_INET, "10.31.0.2"}, {AF_INET6, "fd31::2"}}) {
        // Plain copies: clang 14 lets no lambda capture a structured binding.
        const int family = row.first;
        const char *const server_ip = row.second;
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t srv = host_b.fork_in([&] { return tcp_server(family, server_ip, port, ready[1]); });
        close(ready[1]);
        char r = 0;
        ASSERT_EQ(read(ready[0], &r, 1), 1) << "server did not start";
        close(ready[0]);
        pid_t cli = host_a.fork_in([&] { return tcp_client(family, server_ip, port); });
        EXPECT_EQ(wait_child(cli, 30), 0) << "client (10: connect, 12: answer)";
        EXPECT_EQ(wait_child(srv, 5), 0) << "server";
        port++;
    }
    json doc;
    kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait(10), 0) << p.output();
    doc = json::parse(slurp(p.out));
    EXPECT_EQ(tcp_in_csum_errors(host_a, dir.path), 0);
    EXPECT_EQ(tcp_in_csum_errors(host_b, dir.path), 0);
    auto &tot = doc["totals"];
    EXPECT_GT(tot["forwarded"][0].get<uint64_t>(), 2 * TCP_SIZES.size()) << doc.dump(1);
    EXPECT_GT(tot["forwarded"][1].get<uint64_t>(), 2 * TCP_SIZES.size()) << doc.dump(1);
    EXPECT_EQ(tot["forward_failed"][0], 0);
    EXPECT_EQ(tot["forward_failed"][1], 0);
    EXPECT_EQ(slurp(p.err).find("receive offload"), std::string::npos) << "veths merge nothing by default";

    // Receive offload on the bridge's device is named at start-up, once,
    // with the command that turns it off.
    if (sh("command -v ethtool") != 0 || sh("ethtool -K " + u + " gro on") != 0)
        return;
    proc q;
    q.start({PKTIO, "bridge", u, d, "--workers", "1"}, dir.file("pktio-gro"));
    ASSERT_TRUE(q.wait_text(q.err, "Ctrl-C to stop", 10)) << q.output();
    kill(q.pid, SIGINT);
    EXPECT_EQ(q.wait(10), 0) << q.output();
    const std::string err = slurp(q.err), want = "pktio: " + u + ": receive offload (GRO) is on";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find(want), err.rfind(want)) << err;
    EXPECT_NE(err.find("ethtool -K " + u + " gro off"), std::string::npos) << err;
    EXPECT_EQ(err.find(d + ": receive offload"), std::string::npos) << err;
}

} // namespace
