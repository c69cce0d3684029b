// SPDX-License-Identifier: BSD-3-Clause
// pktio replay run as a user runs it, through a shell, on hostile inputs and
// outputs; judged by its status, its one-line messages, its JSON (which
// must parse, so it is valid UTF-8), and the files it wrote, read back by
// tcpdump.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "netns.h"
#include "replay_child.h"

namespace {

using namespace pio_test;
using json = nlohmann::json;

// PIO_BINARY_DIR must be a string literal from the build, since the names are joined by the
// preprocessor. shell() hands this path to its commands as $P; GENCAP goes to sh() directly and
// only builds captures.
const std::string PKTIO = PIO_BINARY_DIR "/pktio";
const std::string GENCAP = PIO_BINARY_DIR "/pio_gencap";
// Expected counts are derived from this: a full replay reports 300 frames, a capture cut inside
// its last record 299. The tables compare against it through n, so the number can change here
// alone.
constexpr int FRAMES = 300;

struct ran {
    // Stays -1 unless the shell exited by itself, so no expected status in the tables can match a
    // run that ended otherwise.
    int status = -1;
    std::string out, err;
};

// Runs a shell command in dir with P (pktio) and F (the test capture) set,
// killed after a minute: a hang shows as status 137.
ran shell(const std::string &dir, const std::string &cmd, const std::string &as = "")
{
    // The command is pasted between single quotes, so cmd must not contain one; the rows use
    // double quotes instead. P and F are environment variables of the inner shell, which is what
    // expands $P and $F. The redirections sit outside it, so they catch the output of a whole
    // pipeline, while a redirection inside cmd, such as >&-, still wins for its own command.
    const std::string script = "cd '" + dir + "' && P='" + PKTIO + "' F='" + dir + "/f.pcap' timeout -s KILL 60 sh -c '" +
                               cmd + "' >'" + dir + "/out" + as + "' 2>'" + dir + "/err" + as + "'";
    ran r;
    int st = system(script.c_str());
    // system() returns a wait status, not an exit code: exit 2 arrives as 512 and has to be
    // unpacked.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir + "/out" + as);
    r.err = slurp(dir + "/err" + as);
    return r;
}

// Writes frames of link type DLT_RAW: bare IPv4 packets, no Ethernet header.
void write_raw_ip_capture(const std::string &path, int n)
{
    // A dead handle reads nothing; it only supplies the link type and snapshot length that
    // pcap_dump_open writes into the file header.
    pcap_t *dead = pcap_open_dead(DLT_RAW, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    // A fatal assertion only leaves this function, so SetUp wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < n; i++) {
        unsigned char ip[40] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, (unsigned char)(i % 7),
                                10, 0, 1, (unsigned char)(i % 5)};
        pcap_pkthdr h{};
        h.caplen = h.len = sizeof ip;
        h.ts.tv_sec = i;
        // pcap_dump has the signature of a pcap_loop callback, hence the cast of the dumper to
        // u_char *.
        pcap_dump((u_char *)d, &h, ip);
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

class PktioInputs : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files are shared between the rows of one
    // table but not between tests.
    temp_dir dir;
    // Bytes in f.pcap, set by SetUp; the rows that cut the capture short count back from it.
    off_t size = 0;

    void SetUp() override
    {
        if (!is_root())
            GTEST_SKIP() << "needs root (pktio opens a packet socket per worker)";
        std::string why;
        // This has to come before any pktio run: child processes inherit the namespace, so the lo
        // that the send and capture commands name is the private one.
        ASSERT_TRUE(enter_private_netns(why)) << why;
        ASSERT_EQ(sh(GENCAP + " " + dir.file("f.pcap") + " " + std::to_string(FRAMES) + " --pairs 20"), 0);
        struct stat st;
        ASSERT_EQ(stat(dir.file("f.pcap").c_str(), &st), 0);
        size = st.st_size;
        ASSERT_NO_FATAL_FAILURE(write_raw_ip_capture(dir.file("raw.pcap"), 50));
    }
};

// Every row: a shell command, the status, what stderr must say (in one
// line), the frames the JSON on stdout reports (-1: no JSON expected) and
// its error text, and a shell check of what is on disk afterwards.
struct row {
    const char *what;
    std::string cmd;
    // The tables expect 2 where the arguments themselves are refused (a filter, -w - with --json,
    // pcapng) and 1 where the input, an output or the replay fails.
    int status;
    std::string on_stderr;
    int json_frames;
    std::string json_error;
    std::string after; // must exit 0; "" for none
};

// Rows run in order in one directory and may build on earlier ones: cut.pcap is made by one row
// and read by the next, and a refused output is retried with --force. The checks are non-fatal, so
// a failing row does not hide those after it.
void check_rows(const std::string &dir, const std::vector<row> &rows)
{
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ran got = shell(dir, r.cmd);
        EXPECT_EQ(got.status, r.status) << got.err;
        if (!r.on_stderr.empty()) {
            const auto at = got.err.find(r.on_stderr);
            EXPECT_NE(at, std::string::npos) << got.err;
            if (at != std::string::npos) {
                // Finds the start of the line that holds the match. In "a\npktio: cut" the text
                // "cut" is at 9 and the newline before it at 1, so the comparison starts at 2;
                // with no newline before the match it starts at 0.
                const auto line_start = got.err.rfind('\n', at);
                EXPECT_EQ(got.err.compare(line_start == std::string::npos ? 0 : line_start + 1, 7, "pktio: "), 0)
                    << "a line of pktio's own: " << got.err;
            }
        }
        if (r.json_frames >= 0) {
            json doc;
            try {
                // The parser also throws on ill-formed UTF-8, which is how the rows with a \377
                // file name check that the name was made printable.
                doc = json::parse(got.out);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "stdout is no JSON document: " << e.what() << "\n" << got.out;
                continue;
            }
            // send reports its frames at the top.
            EXPECT_EQ(doc.contains("totals") ? doc["totals"]["frames"] : doc["frames"], r.json_frames) << got.out;
            // An expected error must come with a JSON status equal to the exit status; with none
            // expected, the key itself must be absent, not merely empty.
            if (!r.json_error.empty()) {
                EXPECT_EQ(doc["status"], r.status);
                EXPECT_NE(doc.value("error", "").find(r.json_error), std::string::npos) << got.out;
            } else {
                EXPECT_FALSE(doc.contains("error")) << got.out;
            }
        }
        if (!r.after.empty()) {
            // The suffix gives the check its own output files, so that it can still grep out and
            // err as the command left them.
            EXPECT_EQ(shell(dir, r.after, ".after").status, 0) << r.after;
        }
    }
}

// The frames of the worker files in D, as tcpdump reads them.
std::string frames_in(const std::string &d)
{
    // The returned test is unfinished: the caller must append the expected number. tcpdump prints
    // one line per frame, so wc -l adds up the frames of all workers, and a file it cannot read
    // adds none.
    return "test $(for f in " + d + "/worker-*.pcap; do tcpdump -nr $f 2>/dev/null; done | wc -l) -eq ";
}

TEST_F(PktioInputs, ReplayedInputsAsATable)
{
    const std::string cut = std::to_string(size - 10), n = std::to_string(FRAMES);
    const std::string long_filter = std::string("host 10.0.0.1") + std::string(27800, ' ') + " or udp";
    check_rows(dir.path, {
        {"a file name that is not UTF-8", "cp $F \"$(printf \"bad\\377.pcap\")\"; $P replay \"$(printf \"bad\\377.pcap\")\" --json --workers 2",
         0, "", FRAMES, "", ""},
        {"send: a file name that is not UTF-8", "$P send lo \"$(printf \"bad\\377.pcap\")\" --json", 0, "",
         FRAMES, "", ""},
        // A stream has no second reading to count it: its frames read are unknown.
        {"a FIFO, read once", "mkfifo ff; (cat $F > ff &); $P replay ff --json --workers 2", 0, "", FRAMES, "",
         "jq -e \".totals.frames_read == " + n + " and .totals.frames_skipped == 0\" out"},
        {"standard input", "cat $F | $P replay - --json --workers 3 --split std", 0, "", FRAMES, "", frames_in("std") + n},
        {"a FIFO that carries no capture", "mkfifo fg; (echo garbage > fg &); $P replay fg --workers 2", 1,
         "pktio: cannot read capture file fg: ", -1, "", ""},
        {"a stream cut mid-record", "head -c " + cut + " $F | $P replay - --json --workers 2", 1,
         "pktio: standard input: the replay stopped at a bad record", FRAMES - 1, "standard input: the replay stopped", ""},
        {"a file cut mid-record", "head -c " + cut + " $F > cut.pcap; $P replay cut.pcap --json --workers 2", 1,
         "cut.pcap: the replay stopped at a bad record: truncated dump file", FRAMES - 1, "cut.pcap: the replay stopped at a bad record: truncated", ""},
        {"a file cut mid-record, the table", "$P replay cut.pcap --workers 2", 1, "cut.pcap: the replay stopped at a bad record: truncated dump file", -1,
         "", "grep -q \"^ *total  *" + std::to_string(FRAMES - 1) + " \" out"},
        {"not Ethernet", "$P replay raw.pcap --split rw --workers 2 --json", 0, "link type RAW is not Ethernet", 50, "",
         "tcpdump -r rw/worker-0.pcap 2>&1 | grep -q \"link-type RAW\""},
        {"a filter for another link type", "$P replay raw.pcap --filter \"ether host 02:00:00:00:00:99\"", 2,
         "does not compile for link type RAW", -1, "", ""},
        {"a filter too long to compile", "$P replay $F --filter \"" + long_filter + "\"", 2,
         "filter of 27820 characters is too long (at most 1023)", -1, "", ""},
        {"standard output closed", "$P replay $F --split closed --workers 2 >&-", 0, "", -1, "",
         frames_in("closed") + n},
        {"standard output closed, JSON", "$P replay $F --split closedj --workers 2 --json >&-", 0, "", -1, "",
         frames_in("closedj") + n},
    });
}

TEST_F(PktioInputs, OutputsInSharedDirectoriesAsATable)
{
    ASSERT_EQ(sh("cd " + dir.path + " && mkdir -m 1777 shared && echo secret > target && "
                 "ln -s ../target shared/worker-0.pcap && mkdir real && ln -s real wdlink && "
                 "mkdir other && chown 65534 other && mkdir io && cp f.pcap io/worker-0.pcap && "
                 "mkdir stale && touch stale/worker-2.pcap"),
              0);
    const std::string n = std::to_string(FRAMES);
    check_rows(dir.path, {
        {"a planted link among the worker files", "$P replay $F --split shared --workers 1", 1,
         "shared already holds worker-0.pcap (--force replaces them)", -1, "", "test \"$(cat target)\" = secret"},
        {"--force removes the link, not its target", "$P replay $F --split shared --workers 1 --force --json", 0, "",
         FRAMES, "",
         "test \"$(cat target)\" = secret && test ! -L shared/worker-0.pcap && " + frames_in("shared") + n},
        {"a working directory that is a link", "$P replay $F --workdir wdlink", 1, "wdlink: is a symbolic link", -1,
         "", "test ! -e real/dumpfile"},
        {"a working directory of another user", "$P replay $F --workdir other", 1, "belongs to uid 65534", -1, "",
         "test ! -e other/dumpfile"},
        {"the input among the outputs", "$P replay io/worker-0.pcap --split io --force", 1,
         "io/worker-0.pcap is the input file", -1, "", "cmp -s io/worker-0.pcap f.pcap"},
        {"worker files of an earlier run", "$P replay $F --split stale --workers 2", 1, "stale already holds worker-2.pcap",
         -1, "", ""},
        {"... replaced with --force", "$P replay $F --split stale --workers 2 --force", 0, "", -1, "",
         "test ! -e stale/worker-2.pcap && " + frames_in("stale") + n},
    });
}

// The frames of file A and file B, as tcpdump prints them, are the same
// (each frame once, in any order).
std::string same_frames(const std::string &a, const std::string &b)
{
    // Sorting removes the order in which workers wrote, but keeps duplicates, so a frame written
    // twice makes the texts differ. $F works as an argument because the check also runs through
    // shell().
    return "test \"$(tcpdump -nr " + a + " 2>/dev/null | sort)\" = \"$(tcpdump -nr " + b + " 2>/dev/null | sort)\"";
}

// The file that tcpdump -r INPUT -w writes is the file OUT, byte for byte.
std::string same_as_tcpdump(const std::string &out, const std::string &input)
{
    return "tcpdump -r " + input + " -w tcpdump-" + out + " 2>/dev/null && cmp " + out + " tcpdump-" + out;
}

// -w NAME and -w -: one file with every worker's frames; the same
// care as for worker files with names already taken.
TEST_F(PktioInputs, OneFileOutputsAsATable)
{
    ASSERT_EQ(sh("cd " + dir.path + " && echo secret > target && ln -s target planted.pcap && cp f.pcap in.pcap && "
                 "mkdir d.pcap && touch old.pcap"),
              0);
    const std::string n = std::to_string(FRAMES);
    check_rows(dir.path, {
        {"one file, every frame once", "$P replay $F -w one.pcap --workers 3 --json", 0, "", FRAMES, "",
         same_as_tcpdump("one.pcap", "$F")},
        {"standard output, the report on standard error", "$P replay $F -w - --workers 2 > stdout.pcap", 0, "", -1,
         "", "grep -q \"^replaying .* with 2 workers\" err && grep -q \"^conversations: 40\" err && " +
                 same_frames("stdout.pcap", "$F")},
        {"standard output and --json", "$P replay $F -w - --json > stdout2.pcap", 2,
         "-w - puts the capture on standard output, which leaves no room for --json", -1, "", ""},
        {"pcapng", "$P replay $F -w x.pcapng", 2, "-w x.pcapng: pktio writes pcap, not pcapng", -1, "",
         "test ! -e x.pcapng"},
        // As tcpdump -w: a file already there is replaced, a link by a file
        // of its own (its target stays).
        {"a file of an earlier run", "$P replay $F -w old.pcap --workers 3", 0, "", -1, "", same_as_tcpdump("old.pcap", "$F")},
        {"... --force is taken", "$P replay $F -w old.pcap --force", 0, "", -1, "", same_as_tcpdump("old.pcap", "$F")},
        {"a planted link", "$P replay $F -w planted.pcap", 0, "", -1, "",
         "test \"$(cat target)\" = secret && test ! -L planted.pcap && " + same_as_tcpdump("planted.pcap", "$F")},
        {"the input as the output", "$P replay in.pcap -w in.pcap --force", 1, "in.pcap is the input file", -1, "",
         "cmp -s in.pcap f.pcap"},
        {"any name is one file", "$P replay $F -w frames --workers 3", 0, "", -1, "", same_frames("frames", "$F")},
        {"... also frames.cap", "$P replay $F -w frames.cap --workers 3", 0, "", -1, "", same_frames("frames.cap", "$F")},
        {"a directory", "$P replay $F -w d.pcap", 1, "d.pcap is a directory: -w writes one file (for one file per "
         "worker in it: --split d.pcap)", -1, "", "test -z \"$(ls d.pcap)\""},
        {"a name ending in /", "$P replay $F -w d.pcap/ --workers 2", 2, "-w d.pcap/ names a directory", -1, "",
         "test -z \"$(ls d.pcap)\""},
        {"... worker files in it by --split", "$P replay $F --split d.pcap --workers 2", 0, "", -1, "",
         frames_in("d.pcap") + n},
        {"-w and --split at once", "$P replay $F -w one2.pcap --split dd", 2, "-w and --split: choose one", -1, "",
         "test ! -e one2.pcap && test ! -e dd"},
        {"-c: the first frames", "$P replay -c 10 $F -w ten.pcap --workers 2", 0, "", -1, "",
         "tcpdump -r $F -c 10 -w tcpdump-ten.pcap 2>/dev/null && cmp ten.pcap tcpdump-ten.pcap"},
    });
}

TEST_F(PktioInputs, FullDiskMakesWorkerFilesIncomplete)
{
    if (sh("command -v unshare") != 0)
        GTEST_SKIP() << "unshare (util-linux) is not installed";
    ASSERT_EQ(sh(GENCAP + " " + dir.file("big.pcap") + " 3000 --pairs 20 --size imix"), 0);
    // A 64 KB file system in a mount namespace of its own; what each file
    // holds is read back by tcpdump there (its whole frames, one line each).
    ran r = shell(dir.path, "mkdir full && unshare -m sh -c \"mount -t tmpfs -o size=64k tmpfs full && "
                            "$P replay big.pcap --split full --workers 2 --json; s=\\$?; for f in full/*.pcap; do "
                            "echo \\$f \\$(tcpdump -nr \\$f 2>/dev/null | wc -l); done > holds.txt; exit \\$s\"");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("full/worker-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["totals"]["frames"], 3000);
    EXPECT_EQ(doc["status"], 1);
    ASSERT_GE(doc["split"]["incomplete"].size(), 1u) << r.out;
    for (auto &f : doc["split"]["files"])
        EXPECT_EQ(f["complete"].get<bool>(), std::find(doc["split"]["incomplete"].begin(),
                                                       doc["split"]["incomplete"].end(),
                                                       f["path"]) == doc["split"]["incomplete"].end());
    // An incomplete file is reported with what it holds, not with what was
    // handed to stdio before the failed flush.
    std::map<std::string, uint64_t> holds;
    std::istringstream in(slurp(dir.file("holds.txt")));
    for (std::string path; in >> path;)
        in >> holds[path];
    for (auto &f : doc["split"]["files"]) {
        const std::string path = f["path"];
        ASSERT_TRUE(holds.count(path)) << path;
        EXPECT_EQ(f["frames"].get<uint64_t>(), holds[path]) << path;
        if (!f["complete"].get<bool>()) {
            EXPECT_NE(r.err.find(path + ": incomplete (the write failed; it holds " + std::to_string(holds[path]) +
                                 " whole frames): No space left on device"),
                      std::string::npos)
                << r.err;
        }
    }
}

// A file written to while it is replayed: pktio's own count took it as it
// was, the replay read what was there when it got there. Each is reported,
// and the difference is not called a failure. A file that fills up the
// descriptors is named once.
TEST_F(PktioInputs, AccountEdgesOfAFileThatGrowsOrCannotBeOpenedTwice)
{
    ASSERT_EQ(sh(GENCAP + " " + dir.file("grows.pcap") + " 20000 --pairs 20"), 0);
    ASSERT_EQ(sh(GENCAP + " " + dir.file("more.pcap") + " 1000 --pairs 20"), 0);
    // 2 s of callbacks; a second in, 1000 records are added at the end.
    ran r = shell(dir.path, "($P replay grows.pcap --workers 1 --work-us 100 --json & sleep 1; "
                            "tail -c +25 more.pcap >> grows.pcap; wait)");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("!= delivered"), std::string::npos) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["totals"]["frames_read"], 20000) << r.out;
    EXPECT_EQ(doc["totals"]["frames"], 21000) << r.out;
    ASSERT_TRUE(doc.contains("file_changed")) << r.out;
    EXPECT_LT(doc["file_changed"]["bytes_at_start"].get<uint64_t>(),
              doc["file_changed"]["bytes_at_end"].get<uint64_t>());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own (they report false faults without them)";
#endif
    // Descriptors for the back end, but not for pktio's own count of the
    // file: one line, the file named once, what to do (a replay's workers
    // open no socket: the back end needs the file's descriptor alone).
    ran n = shell(dir.path, "ulimit -n 7; $P replay f.pcap --workers 4");
    EXPECT_EQ(n.status, 1) << n.err;
    if (n.err.find("Too many open files") != std::string::npos && n.err.find("back end") == std::string::npos) {
        EXPECT_EQ(n.err, "pktio: f.pcap: Too many open files (raise the limit of open files: ulimit -n)\n");
    }
    // A stream under every limit near its need: the FIFO that feeds the
    // back end always gets its writer, or the start fails; it never waits
    // for ever (the relay found no descriptor for the FIFO's end, and the
    // back end's open of it waited for a writer).
    for (int limit = 8; limit <= 16; limit++) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        ran s = shell(dir.path, "ulimit -n " + std::to_string(limit) + "; cat f.pcap | timeout -s KILL 10 $P replay - --workers 4", "s");
        EXPECT_TRUE(s.status == 0 || s.status == 1) << s.status << "\n" << s.err;
        EXPECT_EQ(s.err.find("terminate called"), std::string::npos) << s.err;
    }
}

// Threads that cannot be had: the start-up ends with the back end's message
// and a failure status, never a hang.
TEST_F(PktioInputs, ThreadsThatCannotStartEndTheStartUp)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    const struct {
        const char *cmd;
        const char *says; // the back end's message
    } rows[] = {
        {"$P replay $F --workers 128 --queue 1", "create work thread"},
        {"$P capture lo --workers 128 --queue 1 --duration 5", "create work thread"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cmd);
        // ulimit -v counts KiB and runs in the inner shell, so it binds that shell and pktio but
        // not the test. With the usual 8 MiB of stack per thread, 128 workers would reserve 1024
        // MiB against about 390.
        ran r = shell(dir.path, std::string("ulimit -v 400000; ") + row.cmd);
        EXPECT_NE(r.status, 0);
        // 137 would pass the check above, being non-zero, so a run killed by the timeout needs its
        // own check.
        EXPECT_NE(r.status, 137) << "hung";
        // The C++ runtime prints this when an exception escapes; the abort that follows would also
        // count as a non-zero status.
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    }
}

} // namespace
