// SPDX-License-Identifier: BSD-3-Clause
// The reference host kit: list queue, layer locator, runtime log.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "KOVA_list_queue.h"
#include "KOVA_runtime_log.h"
#include "net/kova_net.h"

namespace {

// seq tells the elements apart, and pad makes the element larger than the 8 bytes used below as a
// wrong length.
struct elem {
    long seq;
    char pad[64];
};

TEST(ListQueue, FifoOrderCapacityAndErrors)
{
    // The 3 is the capacity: three joins succeed and a fourth is refused.
    KOVA_lqueue_head q = KOVA_lqueue_create(0, 3);
    ASSERT_NE(q, nullptr);
    elem e{};
    // len works both ways: it goes in as the size of the buffer and comes back as the size of the
    // element. That is why it is set again before each get.
    long len = sizeof e;
    EXPECT_EQ(KOVA_lqueue_get_count(q), 0);
    EXPECT_EQ(KOVA_lqueue_get_head(q, &e, &len), KOVA_QUEUE_RET_QEMPTY);

    // Wrap around the ring several times, keeping order.
    long next_in = 0, next_out = 0;
    // The first round puts in 3 and takes out 2; each later round adds 2 and takes 2. After five
    // rounds 11 went in, 10 came out and one is left, which the count of 1 further down relies on.
    for (int round = 0; round < 5; round++) {
        while (KOVA_lqueue_get_count(q) < 3) {
            e.seq = next_in++;
            ASSERT_EQ(KOVA_lqueue_join_tail(q, &e, sizeof e), 0);
        }
        // This element is refused by the full queue. If it were stored after all, -1 would turn up
        // in place of the next expected number.
        e.seq = -1;
        EXPECT_EQ(KOVA_lqueue_join_tail(q, &e, sizeof e), KOVA_QUEUE_RET_NUM_FULL);
        EXPECT_EQ(KOVA_lqueue_get_count(q), 3);
        for (int k = 0; k < 2; k++) {
            len = sizeof e;
            ASSERT_EQ(KOVA_lqueue_get_head(q, &e, &len), 0);
            EXPECT_EQ(len, (long)sizeof e);
            EXPECT_EQ(e.seq, next_out++);
        }
    }
    // Wrong lengths: a different element size, and a buffer too small.
    EXPECT_EQ(KOVA_lqueue_join_tail(q, &e, 8), KOVA_QUEUE_RET_LEN_ERR);
    // A buffer too small for the element is an error that leaves the element queued, so the count
    // stays 1.
    len = 8;
    EXPECT_EQ(KOVA_lqueue_get_head(q, &e, &len), KOVA_QUEUE_RET_LEN_ERR);
    EXPECT_EQ(KOVA_lqueue_get_count(q), 1);
    // Bad arguments.
    EXPECT_EQ(KOVA_lqueue_create(0, 0), nullptr);
    EXPECT_EQ(KOVA_lqueue_join_tail(nullptr, &e, sizeof e), KOVA_QUEUE_RET_ARG_ERR);
    // A null queue gives a negative count, which keeps it apart from an empty one with 0.
    EXPECT_LT(KOVA_lqueue_get_count(nullptr), 0);
    KOVA_lqueue_destroy(q);
}

// Builds the 12 address bytes and then each type in network byte order, with two more bytes after
// a tag type. eth({0x8100, 0x0800}) is 12 + 4 + 2 = 18 bytes long, which is also the offset of
// what follows.
std::vector<uint8_t> eth(std::initializer_list<uint16_t> types)
{
    std::vector<uint8_t> f(12, 0xaa); // addresses
    for (uint16_t t : types) {
        f.push_back(uint8_t(t >> 8));
        f.push_back(uint8_t(t));
        if (t == 0x8100 || t == 0x88a8) {
            f.push_back(0x00); // TCI
            f.push_back(0x05);
        }
    }
    return f;
}

// MPLS labels (the last one with the bottom-of-stack bit) or a PPPoE
// session header with the given PPP protocol, after the frame so far.
std::vector<uint8_t> mpls(std::vector<uint8_t> f, int labels)
{
    // Each label entry is 4 bytes, and the lowest bit of its third byte marks the bottom of the
    // stack. Only the last entry sets it; with labels at 0 the frame comes back unchanged.
    for (int i = 0; i < labels; i++)
        f.insert(f.end(), {0x00, 0x01, uint8_t(i + 1 == labels ? 0x01 : 0x00), 0x40});
    return f;
}

std::vector<uint8_t> pppoe(std::vector<uint8_t> f, uint8_t code, uint16_t proto)
{
    // Six bytes of PPPoE header and two of PPP protocol, 8 in all. The length field is always
    // 0x0030, whatever follows, so the rows that succeed also show that the locator does not hold
    // the frame to it.
    f.insert(f.end(), {0x11, code, 0x12, 0x34, 0x00, 0x30, uint8_t(proto >> 8), uint8_t(proto)});
    return f;
}

std::vector<uint8_t> with_l3(std::vector<uint8_t> f, uint8_t first, size_t l3_len)
{
    // The first byte carries the IP version in its upper half, and the locator is expected to
    // check it against the type. l3_len includes this byte; the rest are zeros.
    f.push_back(first);
    f.resize(f.size() + l3_len - 1, 0);
    return f;
}

TEST(LayerLocator, Table)
{
    // In these rows 12 asks for IPv4 and 13 for IPv6. The offset is 14 plus 4 for each tag or
    // label and 8 for PPPoE: three labels give 26, two tags and PPPoE give 30. Nine tags or nine
    // labels give NULL although the frame is complete, so the depth is limited.
    struct row {
        const char *what;
        std::vector<uint8_t> frame;
        int to;
        long expect_offset; // -1: NULL
        bool bounded_only;  // the unbounded call would read past this frame
    } rows[] = {
        {"plain ipv4", with_l3(eth({0x0800}), 0x45, 20), 12, 14, false},
        {"plain ipv4 asked v6", with_l3(eth({0x0800}), 0x45, 20), 13, -1, false},
        {"one 802.1Q tag", with_l3(eth({0x8100, 0x0800}), 0x45, 20), 12, 18, false},
        {"802.1ad then 802.1Q", with_l3(eth({0x88a8, 0x8100, 0x0800}), 0x45, 20), 12, 22, false},
        {"two 802.1Q tags", with_l3(eth({0x8100, 0x8100, 0x86dd}), 0x60, 40), 13, 22, false},
        {"ipv6", with_l3(eth({0x86dd}), 0x60, 40), 13, 14, false},
        {"ipv6 asked v4", with_l3(eth({0x86dd}), 0x60, 40), 12, -1, false},
        {"arp", with_l3(eth({0x0806}), 0x00, 28), 12, -1, false},
        {"ipv4 type, wrong version", with_l3(eth({0x0800}), 0x65, 20), 12, -1, false},
        {"mpls, no bottom label in the frame", with_l3(eth({0x8847}), 0x45, 20), 12, -1, true},
        {"mpls, one label", with_l3(mpls(eth({0x8847}), 1), 0x45, 20), 12, 18, false},
        {"mpls, three labels, ipv6", with_l3(mpls(eth({0x8847}), 3), 0x60, 40), 13, 26, false},
        {"mpls multicast behind a tag", with_l3(mpls(eth({0x8100, 0x8848}), 2), 0x45, 20), 12, 26, false},
        {"mpls, ipv6 asked v4", with_l3(mpls(eth({0x8847}), 1), 0x60, 40), 12, -1, false},
        {"mpls, control word (not ip)", with_l3(mpls(eth({0x8847}), 1), 0x00, 20), 12, -1, false},
        {"mpls, nine labels", with_l3(mpls(eth({0x8847}), 9), 0x45, 20), 12, -1, false},
        {"mpls, cut inside the stack", [] { auto f = mpls(eth({0x8847}), 2); f.resize(20); return f; }(), 12, -1, true},
        {"mpls, bottom label and nothing behind", mpls(eth({0x8847}), 1), 12, -1, true},
        {"pppoe session, ipv4", with_l3(pppoe(eth({0x8864}), 0, 0x0021), 0x45, 20), 12, 22, false},
        {"pppoe session behind two tags, ipv6", with_l3(pppoe(eth({0x88a8, 0x8100, 0x8864}), 0, 0x0057), 0x60, 40), 13, 30, false},
        {"pppoe session, ipv4 asked v6", with_l3(pppoe(eth({0x8864}), 0, 0x0021), 0x45, 20), 13, -1, false},
        {"pppoe session, lcp", with_l3(pppoe(eth({0x8864}), 0, 0xc021), 0x01, 20), 12, -1, false},
        {"pppoe discovery", with_l3(pppoe(eth({0x8863}), 0x09, 0x0021), 0x45, 20), 12, -1, false},
        {"pppoe, non-zero code", with_l3(pppoe(eth({0x8864}), 0x09, 0x0021), 0x45, 20), 12, -1, false},
        {"pppoe, cut in the header", [] { auto f = pppoe(eth({0x8864}), 0, 0x0021); f.resize(19); return f; }(), 12, -1, true},
        {"nine tags", with_l3(eth({0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x0800}), 0x45, 20), 12, -1, false},
        {"cut after the ethertype", eth({0x0800}), 12, -1, true},
        {"cut inside a tag", [] { auto f = eth({0x8100}); f.resize(15); return f; }(), 12, -1, true},
        {"tag with nothing behind", eth({0x8100}), 12, -1, true},
        {"13 bytes", std::vector<uint8_t>(13, 0x08), 12, -1, true},
    };
    for (auto &r : rows) {
        // Exactly-sized heap copy, so that an over-read shows under ASan.
        std::vector<uint8_t> copy(r.frame);
        const void *got = KOVA_net_jump_to_layer_len(copy.data(), (int)copy.size(), 4, r.to);
        // A null result is handled first, since subtracting the frame's start from it would mean
        // nothing.
        if (r.expect_offset < 0)
            EXPECT_EQ(got, nullptr) << r.what;
        else
            EXPECT_EQ(static_cast<const uint8_t *>(got) - copy.data(), r.expect_offset) << r.what;
        // Where the frame holds all that the walk reads, the call without a length must agree with
        // the bounded one, for found and not found alike.
        if (!r.bounded_only) {
            const void *unbounded = KOVA_net_jump_to_layer(copy.data(), 4, r.to);
            EXPECT_EQ(unbounded, got) << r.what;
        }
    }
    EXPECT_EQ(KOVA_net_jump_to_layer(nullptr, 4, 12), nullptr);
}

TEST(RuntimeLog, OneLinePerRecordAndThreshold)
{
    char path[] = "/tmp/pio_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // With the threshold at 30 the three kinds of result can be told apart: above 0 for a written
    // record, 0 for one below the threshold and -1 for a null handle.
    void *log = KOVA_create_runtime_log_handle(path, 30);
    ASSERT_NE(log, nullptr);
    EXPECT_GT(KOVA_handle_runtime_log(log, 30, "vorn", "sendpacket", "retry more than %d times, %s\n", 4, "No buffer"), 0);
    EXPECT_EQ(KOVA_handle_runtime_log(log, 20, "vorn", "sendpacket", "dropped %d\n", 1), 0);
    // The newline inside the text must become a space, or one record would take two lines. This
    // text has no newline at its end and the first record has one, yet each must give exactly one
    // line.
    EXPECT_GT(KOVA_handle_runtime_log(log, 40, "m", "t", "two\nlines"), 0);
    EXPECT_EQ(KOVA_handle_runtime_log(nullptr, 40, "m", "t", "x"), -1);
    // Closed before the file is read, so the check does not depend on when records are flushed.
    KOVA_destroy_runtime_log_handle(log);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    unlink(path);
    // The dropped record leaves no line. Fatal, because the checks below index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[30] vorn/sendpacket: retry more than 4 times, No buffer"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[40] m/t: two lines"), std::string::npos) << lines[1];
}

} // namespace
