// SPDX-License-Identifier: BSD-3-Clause
// pktio's conversation counts: the workers' flat tables and their parallel
// merge give the conversations, their totals, their workers and their order
// (most frames first, then by address pair) exactly as a plain ordered map of
// every worker's pairs does, at sizes that take the one-share and the
// many-share merge, with pairs that the dispatch split over several workers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "conv_census.h"

namespace {

conv_key pair_of(const char *x, const char *y)
{
    conv_key k{};
    const bool v6 = strchr(x, ':') != nullptr;
    k.version = v6 ? 6 : 4;
    uint8_t p[16] = {}, q[16] = {};
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, x, p), 1) << x;
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, y, q), 1) << y;
    const size_t n = v6 ? 16 : 4;
    if (memcmp(p, q, n) > 0)
        std::swap(p, q);
    memcpy(k.a.data(), p, n);
    memcpy(k.b.data(), q, n);
    return k;
}

std::string text(const conv_key &k)
{
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    const int af = k.version == 4 ? AF_INET : AF_INET6;
    inet_ntop(af, k.a.data(), a, sizeof a);
    inet_ntop(af, k.b.data(), b, sizeof b);
    return std::string(a) + " " + b;
}

struct row {
    conv_key key;
    uint64_t frames, bytes;
    std::vector<int> on;
    bool operator==(const row &) const = default;
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << text(r.key) << " frames " << r.frames << " bytes " << r.bytes << " on";
    for (int w : r.on)
        *os << ' ' << w;
}

std::vector<row> rows_of(const conv_merged &m)
{
    std::vector<row> out;
    m.for_each([&](const conv_key &k, const conv_count &c, const std::vector<int> &on) {
        out.push_back({k, c.frames, c.bytes, on});
    });
    return out;
}

// The summary as an ordered map of every worker's pairs gives it, stably
// sorted by frames: the order that reports have always had.
std::vector<row> by_map(const std::vector<std::vector<std::pair<conv_key, uint64_t>>> &frames)
{
    std::map<conv_key, row> all;
    for (size_t t = 0; t < frames.size(); t++) {
        std::map<conv_key, conv_count> mine;
        for (auto &[k, len] : frames[t]) {
            mine[k].frames++;
            mine[k].bytes += len;
        }
        for (auto &[k, c] : mine) {
            row &r = all.try_emplace(k, row{k, 0, 0, {}}).first->second;
            r.frames += c.frames;
            r.bytes += c.bytes;
            r.on.push_back((int)t);
        }
    }
    std::vector<row> out;
    for (auto &[k, r] : all)
        out.push_back(r);
    std::stable_sort(out.begin(), out.end(), [](const row &x, const row &y) { return x.frames > y.frames; });
    return out;
}

TEST(ConvCensus, SmallRunAsWrittenOut)
{
    // Worker 0 and 2 share one pair (a split); equal frame counts go by
    // family, then address A, then address B; 2001:db8:: keeps IPv6 apart
    // from an IPv4 pair of the same leading bytes (32.1.13.184).
    conv_table w[3];
    auto add = [&](int t, const char *x, const char *y, uint64_t len, int times) {
        for (int i = 0; i < times; i++)
            w[t].add(pair_of(x, y), len);
    };
    add(0, "10.0.0.2", "10.0.0.1", 100, 3);
    add(2, "10.0.0.1", "10.0.0.2", 60, 1);
    add(1, "2001:db8::", "2001:db8::1", 80, 2);
    add(1, "32.1.13.184", "0.0.0.0", 80, 2);
    add(0, "192.168.1.1", "10.0.0.9", 64, 2);
    add(2, "fe80::1", "::1", 1500, 1);
    const conv_table *tables[] = {&w[0], &w[1], &w[2]};
    const conv_merged m = conv_merge(tables, 3, true);
    EXPECT_EQ(m.conversations, 5u);
    EXPECT_EQ(m.on_several_workers, 1u);
    EXPECT_EQ(w[0].size(), 2u);
    EXPECT_EQ(w[1].size(), 2u);
    const std::vector<row> want = {
        {pair_of("10.0.0.1", "10.0.0.2"), 4, 360, {0, 2}},
        {pair_of("0.0.0.0", "32.1.13.184"), 2, 160, {1}},
        {pair_of("10.0.0.9", "192.168.1.1"), 2, 128, {0}},
        {pair_of("2001:db8::", "2001:db8::1"), 2, 160, {1}},
        {pair_of("::1", "fe80::1"), 1, 1500, {2}},
    };
    EXPECT_EQ(rows_of(m), want);
    const conv_merged counts = conv_merge(tables, 3, false);
    EXPECT_EQ(counts.conversations, 5u);
    EXPECT_EQ(counts.on_several_workers, 1u);
    EXPECT_TRUE(rows_of(counts).empty());
    EXPECT_EQ(conv_merge(tables, 0, true).conversations, 0u);
}

TEST(ConvCensus, MergeAgreesWithAnOrderedMapAtEverySize)
{
    struct size_case {
        int workers;
        long frames, pairs;
        int split_every; // every n-th pair's frames go to any worker; 0: none
    };
    const size_case cases[] = {
        {1, 0, 1, 0},         {1, 50, 7, 0},         {4, 3000, 900, 5},      {16, 40000, 30000, 0},
        {7, 200000, 150000, 97}, {128, 300000, 260000, 1000}, {3, 400000, 400000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.frames << " frames over " << c.pairs
                                        << " pairs");
        std::mt19937_64 rng(c.frames + c.pairs);
        std::vector<conv_key> pairs;
        for (long i = 0; i < c.pairs; i++) {
            conv_key k{};
            k.version = i % 3 == 0 ? 6 : 4;
            const uint64_t x = rng(), y = rng();
            memcpy(k.a.data(), &x, 8);
            memcpy(k.b.data(), &y, 8);
            if (i % 11 == 0) // a shared address: pairs that differ in B only
                k.a = pairs.empty() ? k.a : pairs.back().a;
            if (k.version == 4)
                std::fill(k.a.begin() + 4, k.a.end(), 0), std::fill(k.b.begin() + 4, k.b.end(), 0);
            if (memcmp(k.a.data(), k.b.data(), 16) > 0)
                std::swap(k.a, k.b);
            pairs.push_back(k);
        }
        std::vector<std::vector<std::pair<conv_key, uint64_t>>> frames(c.workers);
        std::vector<conv_table> tables(c.workers);
        for (long i = 0; i < c.frames; i++) {
            // Small counts with many ties, as in a scan; some pairs busy.
            const long p = i < c.pairs ? i : (long)(rng() % (uint64_t)(1 + c.pairs / 50));
            int t = (int)(conv_hash(conv_v4{(uint64_t)p}) % (uint64_t)c.workers);
            if (c.split_every > 0 && p % c.split_every == 0)
                t = (int)(rng() % (uint64_t)c.workers);
            const uint64_t len = 60 + rng() % 1455;
            frames[t].emplace_back(pairs[p], len);
            tables[t].add(pairs[p], len);
        }
        std::vector<const conv_table *> ptrs;
        for (auto &t : tables)
            ptrs.push_back(&t);
        const std::vector<row> want = by_map(frames);
        uint64_t several = 0;
        for (auto &r : want)
            several += r.on.size() > 1;
        for (int threads : {1, 8}) {
            const conv_merged m = conv_merge(ptrs.data(), c.workers, true, threads);
            EXPECT_EQ(m.conversations, want.size()) << threads << " threads";
            EXPECT_EQ(m.on_several_workers, several) << threads << " threads";
            const std::vector<row> got = rows_of(m);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], want[i]) << "row " << i << ", " << threads << " threads";
        }
        EXPECT_EQ(several > 0, c.split_every > 0);
    }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIO_CONV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PIO_CONV_SANITIZED 1
#endif
#endif

namespace {

// Under a memory limit a table that cannot grow counts no new conversation
// and says so, and never throws: it is filled inside the packet callback,
// where an exception ended pktio with "terminate called after throwing
// std::bad_alloc". The conversations it holds are still counted, and the
// merge of tables made under the limit still adds up.
TEST(ConvCensus, TableWithoutMemoryRefusesNewConversationsAndNeverThrows)
{
#ifdef PIO_CONV_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than any limit leaves";
#else
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 64 MB of address space more than the child uses now.
        long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            fclose(f);
        }
        const rlim_t now = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
        const struct rlimit lim = {now + (64u << 20), now + (64u << 20)};
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(3);
        auto *t = new conv_table;
        conv_key first = pair_of("10.0.0.1", "10.0.0.2");
        if (!t->add(first, 60))
            _exit(4);
        uint32_t n = 0;
        conv_key k{};
        k.version = 4;
        k.a = {192, 0, 2, 1};
        for (;; n++) {
            const uint32_t b = htonl(0x0a000000u + n);
            memcpy(k.b.data(), &b, 4);
            if (!t->add(k, 60))
                break;
            if (n > 100000000u)
                _exit(5); // 64 MB never ran out
        }
        // Full, yet the conversations it holds still count.
        if (!t->add(first, 60))
            _exit(6);
        if (t->size() != (size_t)n + 1)
            _exit(7);
        const conv_table *tables[] = {t};
        const conv_merged m = conv_merge(tables, 1, false, 1);
        if (!m.out_of_memory && m.conversations != (uint64_t)n + 1)
            _exit(8);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot set a memory limit here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                          : "killed by signal " + std::to_string(WTERMSIG(status)));
#endif
}

} // namespace
