// SPDX-License-Identifier: BSD-3-Clause
// The replay progress report: accounting, cadence, the two report forms and
// their thresholds, the bar, and the progress file (including names planted
// by someone else). Every test starts from fresh counters in a temporary
// working directory, with the rate clock stubbed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pcap_module.h"

namespace {

// Drives process_bar_print and its helpers through the module's global counters, and compares
// captured stdout and the log file with strings that bar, short_form and long_form build on their
// own. report_at sets those globals so that a single call reaches the reporting point with a
// chosen total, read size and rate. Elapsed time is an input too, since stub_clock hands out
// g_now. File names are relative, so the tests depend on the working directory that SetUp enters.
const char LOG[] = "read_dumpfile_progress.log";

struct timeval g_now;
int stub_clock(struct timeval *tv)
{
    *tv = g_now;
    return 0;
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with a report
// also fails when no log was written.
std::string slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A row is 100 characters wide: row 0 has one '>' and 99 dots, row 99 has 100 '>' and no dots. row
// must stay within 0 to 99, since 99 - row below zero would turn into a huge length.
std::string bar(int row) { return std::string(row + 1, '>') + std::string(99 - row, '.'); }

std::string short_form(const char *percent)
{
    return std::string("dumpfile-progress: \033[41m") + percent + "% \033[0m\n";
}

// The row and the percentage are separate arguments because the bar truncates where the text
// rounds: 98.999 % selects row 98 but prints as 99.00.
std::string long_form(int row, const char *percent, const char *seconds)
{
    return "dumpfile-progress: " + bar(row) + "\n" + "dumpfile-progress: \033[41m" + percent +
           "% \033[0m, I guess, process dumpfile over need time almost: \033[41m " + seconds +
           "sec  \033[0m \n";
}

class Progress : public ::testing::Test {
protected:
    char dir_[64] = "/tmp/pio_progress_XXXXXX";
    std::string old_cwd_;

    // process_bar_prt_init runs last because it measures the file that dumpfile_name names. No
    // such file exists yet, so a test that needs a size creates the file and calls it again, or
    // sets dumpfile_total_size itself.
    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);

        g_pcap_cap_mode = CAP_MODEL_PCAP_DUMPFILE;
        dumpfile_name = "dumpfile";
        dumpfile_total_size = 0;
        dumpfile_read_size = 0;
        dump_times = 0;
        __last_time = {0, 0};
        __last_read_size = 0;
        g_now = {1000, 0};
        pio_progress_clock = stub_clock;
        process_bar_prt_init();
    }

    void TearDown() override
    {
        g_pcap_cap_mode = CAP_MODEL_PCAP_ONLINE;
        // Leave the directory before deleting it: with a deleted working directory the getcwd in
        // the next SetUp would fail.
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Makes the next call report with the read size `read` (after a 60-byte
    // frame) and a rate of `delta` bytes over one second; returns stdout.
    std::string report_at(uint64_t total, uint64_t read, uint64_t delta)
    {
        dumpfile_total_size = total;
        // The call adds 60 + 24 = 84 bytes before it reports, which brings the counter to exactly
        // read.
        dumpfile_read_size = read - 84;
        // This is the count left by the last silent call, so the next one reports.
        dump_times = PKTps + 1;
        __last_time = {1000, 0};
        // delta may exceed read: 500000 - 2000000 wraps in unsigned arithmetic, and the later
        // subtraction from 500000 wraps back to 2000000.
        __last_read_size = read - delta;
        g_now = {1001, 0};
        testing::internal::CaptureStdout();
        process_bar_print(60);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dump_times, 1u);
        EXPECT_EQ(dumpfile_read_size, read);
        return out;
    }
};

TEST_F(Progress, BarRowsAndFileSize)
{
    {
        std::ofstream f("dumpfile", std::ios::binary);
        f << std::string(12345, 'x');
    }
    EXPECT_EQ(process_bar_prt_init(), 0);
    EXPECT_EQ(dumpfile_total_size, 12345u);
    EXPECT_EQ(std::string(process_bar[0]), bar(0));
    EXPECT_EQ(std::string(process_bar[0]), ">" + std::string(99, '.'));
    EXPECT_EQ(std::string(process_bar[37]), std::string(38, '>') + std::string(62, '.'));
    EXPECT_EQ(std::string(process_bar[99]), std::string(100, '>'));
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(process_bar[i][100], '\0');

    std::string all;
    for (int i = 0; i < 100; i++)
        all += bar(i) + "\n";
    testing::internal::CaptureStdout();
    process_bar_prt_all();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), all);

    dumpfile_name = "missing";
    process_bar_prt_init();
    EXPECT_EQ(dumpfile_total_size, 0u);
    EXPECT_EQ(__get_file_length("dumpfile"), 12345u);
    EXPECT_EQ(__get_file_length("missing"), 0u);
}

TEST_F(Progress, AccountsCapturedLengthPlus24SignWidened)
{
    // The negative lengths show that the sum is sign-extended: -100 + 24 = -76 takes 1000 to 924,
    // while a 32-bit unsigned -76 would add 4294967220.
    struct { int len; uint64_t before, after; } cases[] = {
        {60, 0, 84}, {0, 100, 124}, {16384, 0, 16408}, {-24, 500, 500}, {-100, 1000, 924},
    };
    for (auto &c : cases) {
        dumpfile_read_size = c.before;
        dump_times = 0;
        process_bar_print(c.len);
        EXPECT_EQ(dumpfile_read_size, c.after) << c.len;
        EXPECT_EQ(dump_times, 1u);
    }
}

TEST_F(Progress, CadenceWithRealThreshold)
{
    ASSERT_EQ(PKTps, 500000u);
    dumpfile_total_size = 0; // every report: short form, 100 %
    std::string report = short_form("100.00");
    auto calls = [](uint64_t n) {
        testing::internal::CaptureStdout();
        for (uint64_t i = 0; i < n; i++)
            process_bar_print(60);
        return testing::internal::GetCapturedStdout();
    };
    // 500001 calls raise dump_times from 0 to PKTps + 1 in silence; the next call reports and
    // restarts the count at 1. The second interval therefore starts one ahead and needs 500000
    // silent calls.
    EXPECT_EQ(calls(500001), "");
    EXPECT_EQ(calls(1), report); // call 500002
    EXPECT_EQ(dump_times, 1u);
    EXPECT_EQ(calls(500000), ""); // up to call 1000002
    EXPECT_EQ(calls(1), report);  // call 1000003
    EXPECT_EQ(dumpfile_read_size, 1000003u * 84);
    EXPECT_EQ(slurp(LOG), report);
}

// The long form needs all three: below 99 %, above 100000 B/s, more than
// 100000 bytes left. Each boundary, and just past it.
TEST_F(Progress, ReportFormAndThresholds)
{
    // The seconds are the bytes left divided by delta: at 100001 B/s, 50000000 / 100001 = 499.995
    // prints as 500.0. The row with 100001 left is at 89.9999 %, so it has bar row 89 beside the
    // text 90.00. A total of 0 or a read size past the total counts as 100 %.
    struct row {
        const char *what;
        uint64_t total, read, delta;
        std::string expect;
    } rows[] = {
        {"exactly 99 %", 100000000, 99000000, 1000000, short_form("99.00")},
        {"just below 99 %", 100000000, 98999000, 1000000, long_form(98, "99.00", "1.0")},
        {"exactly 100000 B/s", 100000000, 50000000, 100000, short_form("50.00")},
        {"100001 B/s", 100000000, 50000000, 100001, long_form(50, "50.00", "500.0")},
        {"exactly 100000 left", 1000000, 900000, 1000000, short_form("90.00")},
        {"100001 left", 1000000, 899999, 1000000, long_form(89, "90.00", "0.1")},
        {"37.9 %", 1000000000, 379000000, 1000000, long_form(37, "37.90", "621.0")},
        {"0.5 %: row 0", 100000000, 500000, 2000000, long_form(0, "0.50", "49.8")},
        {"all read", 5000000, 5000000, 1000000, short_form("100.00")},
        {"read past total", 5000000, 6000000, 1000000, short_form("100.00")},
        {"size unknown", 0, 7000000, 1000000, short_form("100.00")},
        {"no bytes since last", 100000000, 50000000, 0, short_form("50.00")},
    };
    for (auto &r : rows) {
        EXPECT_EQ(report_at(r.total, r.read, r.delta), r.expect) << r.what;
        EXPECT_EQ(slurp(LOG), r.expect) << r.what;
        EXPECT_EQ(__last_read_size, r.read) << r.what;
    }
}

// The first report measures between two clock readings of one call.
TEST_F(Progress, FirstRateCoversAllBytesSoFar)
{
    dumpfile_total_size = 100000000;
    dumpfile_read_size = 10000000 - 84;
    dump_times = PKTps + 1;
    // A zero time stands for no earlier report; __last_read_size is still 0 from SetUp, so the
    // rate covers all 10000000 bytes.
    __last_time = {0, 0};
    struct seq {
        static int clock(struct timeval *tv)
        {
            // Static, so that the count survives between calls: the first reading is 2000.0 s and
            // later ones are 2000.5 s.
            static int n;
            *tv = n++ == 0 ? timeval{2000, 0} : timeval{2000, 500000}; // half a second apart
            return 0;
        }
    };
    pio_progress_clock = seq::clock;
    testing::internal::CaptureStdout();
    process_bar_print(60);
    // 10 MB in 0.5 s: 20 MB/s, 90 MB left: 4.5 s.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), long_form(10, "10.00", "4.5"));
    EXPECT_EQ(__last_time.tv_sec, 2000);
    EXPECT_EQ(__last_time.tv_usec, 500000);
}

TEST_F(Progress, FileHoldsOnlyLatestReport)
{
    std::string first = report_at(1000000000, 379000000, 1000000);
    ASSERT_EQ(first, long_form(37, "37.90", "621.0"));
    EXPECT_EQ(slurp(LOG), first);
    // The second report is shorter than the first, so any tail left from the first would show in
    // the file.
    std::string second = report_at(1000000000, 1000000000, 1000000);
    EXPECT_EQ(slurp(LOG), second);
    EXPECT_EQ(second, short_form("100.00"));
}

TEST_F(Progress, LiveModeDoesNothing)
{
    for (int mode : {(int)CAP_MODEL_PCAP_ONLINE, 0, 3, -1}) {
        g_pcap_cap_mode = mode;
        dumpfile_total_size = 1000;
        dumpfile_read_size = 77;
        // The counter is due for a report, so silence here comes from the mode alone.
        dump_times = PKTps + 1;
        testing::internal::CaptureStdout();
        process_bar_print(60);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << mode;
        EXPECT_EQ(dumpfile_read_size, 77u) << mode;
        EXPECT_EQ(dump_times, PKTps + 1) << mode;
        EXPECT_EQ(__last_time.tv_sec, 0) << mode;
        EXPECT_EQ(access(LOG, F_OK), -1) << mode;
    }
}

// Whatever else sits under the file's name is neither followed, written nor
// waited on; the report still reaches the console.
TEST_F(Progress, ForeignObjectAtFileName)
{
    std::string expect = short_form("100.00");
    struct row {
        const char *what;
        std::function<void()> plant;
        std::function<void()> check;
    } rows[] = {
        {"link to a file",
         [] {
             std::ofstream("victim") << "keep me";
             ASSERT_EQ(symlink("victim", LOG), 0);
         },
         [] { EXPECT_EQ(slurp("victim"), "keep me"); }},
        {"dangling link", [] { ASSERT_EQ(symlink("created_through_link", LOG), 0); },
         [] { EXPECT_EQ(access("created_through_link", F_OK), -1); }},
        {"fifo without reader", [] { ASSERT_EQ(mkfifo(LOG, 0600), 0); }, [] {}},
        {"directory", [] { ASSERT_EQ(mkdir(LOG, 0700), 0); }, [] {}},
    };
    for (auto &r : rows) {
        r.plant();
        // lstat looks at the link itself; stat would follow it, and would fail on the dangling
        // one.
        struct stat before;
        ASSERT_EQ(lstat(LOG, &before), 0) << r.what;
        EXPECT_EQ(report_at(1000, 1000, 0), expect) << r.what;
        struct stat after;
        ASSERT_EQ(lstat(LOG, &after), 0) << r.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << r.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << r.what;
        r.check();
        ASSERT_EQ(system((std::string("rm -rf ") + LOG).c_str()), 0);
    }
}

// A FIFO with a reader could be opened; it must still not be written.
TEST_F(Progress, FifoWithReaderIsNotWritten)
{
    ASSERT_EQ(mkfifo(LOG, 0600), 0);
    int reader = open(LOG, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(report_at(1000, 1000, 0), short_form("100.00"));
    char buf[256];
    // An open writer with no data would give -1 with EAGAIN, and a written report would give a
    // positive count.
    EXPECT_EQ(read(reader, buf, sizeof buf), 0); // no data, and the writer is gone again
    close(reader);
}

} // namespace
