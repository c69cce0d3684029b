// SPDX-License-Identifier: BSD-3-Clause
// Checksums finished before forwarding: a table of frames, unfinished (the
// field holds the pseudo-header sum, as a stack that offloads its checksum
// leaves it), intact and corrupt, in which only the unfinished ones change.
// tshark judges both the inputs (each row is what it says) and the results.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pcap_module.h"

namespace {

using bytes = std::vector<uint8_t>;

enum class ip_ver { v4, v6 };
enum class field { unfinished, intact, intact_equal_to_unfinished, corrupt, zero };

struct frame_case {
    const char *name;
    ip_ver ip;
    int proto;           // 6 or 17
    field csum;
    bool changes;        // whether the back end is to touch it
    int payload = 40;
    int vlan_tags = 0;
    int trailer = 0;     // bytes after the datagram (Ethernet padding)
    bool fragment = false;
    int hop_by_hop = 0;  // IPv6 extension header of this many 8-byte units
    int cut = 0;         // bytes missing at the end of the capture
};

// Printed by gtest as the case's name.
void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// The test's own RFC 1071 sum, written plainly.
unsigned ones_sum(const uint8_t *p, size_t n, unsigned sum = 0)
{
    for (size_t i = 0; i < n; i++)
        sum += (i % 2 == 0) ? (unsigned)p[i] << 8 : p[i];
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

struct built {
    bytes f;
    size_t seg = 0, seg_len = 0, csum_at = 0;
};

built build(const frame_case &c)
{
    built b;
    bytes &f = b.f;
    const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    f.assign(macs, macs + 12);
    for (int t = 0; t < c.vlan_tags; t++)
        f.insert(f.end(), {(uint8_t)(t == 0 && c.vlan_tags == 2 ? 0x88 : 0x81), (uint8_t)(t == 0 && c.vlan_tags == 2 ? 0xa8 : 0x00), 0x00, (uint8_t)(10 + t)});
    const size_t l4_hdr = c.proto == 6 ? 20 : 8;
    b.seg_len = l4_hdr + (size_t)c.payload;
    const size_t ext = (size_t)c.hop_by_hop * 8;
    unsigned pseudo;
    if (c.ip == ip_ver::v4) {
        f.insert(f.end(), {0x08, 0x00});
        const size_t ip = f.size();
        f.resize(ip + 20);
        f[ip] = 0x45;
        put16(&f[ip + 2], (unsigned)(20 + b.seg_len));
        put16(&f[ip + 6], c.fragment ? 0x2000 : 0x4000); // MF, or DF
        f[ip + 8] = 64;
        f[ip + 9] = (uint8_t)c.proto;
        const uint8_t addrs[8] = {10, 31, 0, 1, 10, 31, 0, 2};
        std::copy(addrs, addrs + 8, &f[ip + 12]);
        put16(&f[ip + 10], ~ones_sum(&f[ip], 20) & 0xffff);
        pseudo = ones_sum(&f[ip + 12], 8, (unsigned)c.proto + (unsigned)b.seg_len);
    } else {
        f.insert(f.end(), {0x86, 0xdd});
        const size_t ip = f.size();
        f.resize(ip + 40);
        f[ip] = 0x60;
        put16(&f[ip + 4], (unsigned)(ext + b.seg_len));
        f[ip + 6] = (uint8_t)(ext ? 0 : c.proto);
        f[ip + 7] = 64;
        for (int i = 0; i < 32; i++)
            f[ip + 8 + (size_t)i] = (uint8_t)(i % 16 == 0 ? 0xfd : i % 16 == 15 ? 1 + i / 16 : 0x31);
        if (ext) {
            f.resize(ip + 40 + ext);
            f[ip + 40] = (uint8_t)c.proto;
            f[ip + 41] = (uint8_t)(c.hop_by_hop - 1);
            f[ip + 42] = 1; // PadN over the rest
            f[ip + 43] = (uint8_t)(ext - 4);
        }
        pseudo = ones_sum(&f[ip + 8], 32, (unsigned)c.proto + (unsigned)b.seg_len);
    }
    b.seg = f.size();
    f.resize(b.seg + b.seg_len);
    uint8_t *l4 = &f[b.seg];
    put16(l4, 40000);
    put16(l4 + 2, 5031);
    if (c.proto == 6) {
        put16(l4 + 4, 0x1234), put16(l4 + 6, 0x5678);
        l4[12] = 0x50;
        l4[13] = 0x18; // PSH|ACK
        put16(l4 + 14, 65535);
        b.csum_at = b.seg + 16;
    } else {
        put16(l4 + 4, (unsigned)b.seg_len);
        b.csum_at = b.seg + 6;
    }
    for (int i = 0; i < c.payload; i++)
        l4[l4_hdr + (size_t)i] = (uint8_t)(i * 7 + 3);

    uint8_t *cs = &f[b.csum_at];
    const unsigned unfinished = pseudo;
    switch (c.csum) {
    case field::unfinished:
        put16(cs, unfinished);
        break;
    case field::intact:
    case field::corrupt:
        put16(cs, 0);
        put16(cs, ~ones_sum(l4, b.seg_len, pseudo) & 0xffff);
        if (c.csum == field::corrupt)
            cs[1] ^= 0x40;
        break;
    case field::intact_equal_to_unfinished: {
        // The last two payload bytes chosen so that the right checksum is the
        // unfinished value.
        put16(cs, unfinished);
        uint8_t *w = l4 + b.seg_len - 2;
        put16(w, 0);
        const unsigned rest = ones_sum(l4, b.seg_len, pseudo);
        put16(w, 0xffff - rest);
        break;
    }
    case field::zero:
        put16(cs, 0);
        break;
    }
    f.resize(f.size() + (size_t)c.trailer, 0);
    f.resize(f.size() - (size_t)c.cut);
    return b;
}

const frame_case CASES[] = {
    {"v4_tcp_unfinished", ip_ver::v4, 6, field::unfinished, true},
    {"v4_tcp_unfinished_no_payload", ip_ver::v4, 6, field::unfinished, true, 0},
    {"v4_tcp_unfinished_odd_payload", ip_ver::v4, 6, field::unfinished, true, 1399},
    {"v4_tcp_unfinished_padded", ip_ver::v4, 6, field::unfinished, true, 2, 0, 4},
    {"v4_tcp_unfinished_two_vlan_tags", ip_ver::v4, 6, field::unfinished, true, 40, 2},
    {"v4_udp_unfinished", ip_ver::v4, 17, field::unfinished, true},
    {"v6_tcp_unfinished", ip_ver::v6, 6, field::unfinished, true},
    {"v6_udp_unfinished_one_vlan_tag", ip_ver::v6, 17, field::unfinished, true, 33, 1},
    {"v6_udp_unfinished_hop_by_hop", ip_ver::v6, 17, field::unfinished, true, 40, 0, 0, false, 2},
    {"v4_tcp_intact", ip_ver::v4, 6, field::intact, false},
    {"v4_tcp_intact_equal_to_unfinished", ip_ver::v4, 6, field::intact_equal_to_unfinished, false},
    {"v6_tcp_intact_equal_to_unfinished", ip_ver::v6, 6, field::intact_equal_to_unfinished, false},
    {"v4_udp_intact", ip_ver::v4, 17, field::intact, false},
    {"v6_udp_intact", ip_ver::v6, 17, field::intact, false},
    {"v4_udp_no_checksum", ip_ver::v4, 17, field::zero, false},
    {"v4_tcp_corrupt", ip_ver::v4, 6, field::corrupt, false},
    {"v6_udp_corrupt", ip_ver::v6, 17, field::corrupt, false},
    {"v4_tcp_unfinished_fragment", ip_ver::v4, 6, field::unfinished, false, 40, 0, 0, true},
    {"v4_tcp_unfinished_cut_short", ip_ver::v4, 6, field::unfinished, false, 40, 0, 0, false, 0, 1},
    {"v6_tcp_unfinished_cut_short", ip_ver::v6, 6, field::unfinished, false, 40, 0, 0, false, 0, 1},
};

class ForwardCsum : public ::testing::TestWithParam<frame_case> {};

TEST_P(ForwardCsum, OnlyUnfinishedFramesChange)
{
    const frame_case &c = GetParam();
    built b = build(c);
    bytes out = b.f;
    EXPECT_EQ(pio_forward_csum_complete(out.data(), out.size()), c.changes);
    if (!c.changes) {
        EXPECT_EQ(out, b.f);
        return;
    }
    // Nothing but the two bytes of the field moves.
    bytes a = out, z = b.f;
    a[b.csum_at] = a[b.csum_at + 1] = z[b.csum_at] = z[b.csum_at + 1] = 0;
    EXPECT_EQ(a, z);
    EXPECT_NE(out, b.f);
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardCsum, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<frame_case> &i) { return std::string(i.param.name); });

// tshark's checksum status (1 good, 0 bad) for each frame of a file.
std::vector<std::string> tshark_status(const std::vector<bytes> &frames, const std::string &path)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {};
    for (const auto &f : frames) {
        pcap_pkthdr h{};
        h.caplen = h.len = (bpf_u_int32)f.size();
        pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
    std::string cmd = "tshark -n -r " + path +
                      " -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                      " -T fields -e tcp.checksum.status -e udp.checksum.status 2>/dev/null";
    std::vector<std::string> rows;
    FILE *p = popen(cmd.c_str(), "r");
    char line[128];
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        s.erase(std::remove_if(s.begin(), s.end(), [](char ch) { return ch == '\t' || ch == '\n'; }), s.end());
        rows.push_back(s);
    }
    if (p)
        pclose(p);
    return rows;
}

// Every row is what its name says before (unfinished and corrupt read as
// bad, intact as good), and every frame that the back end completed reads
// as good after.
TEST(ForwardCsumJudged, TsharkAgreesBeforeAndAfter)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
    std::vector<bytes> before, after;
    std::vector<const frame_case *> judged;
    for (const frame_case &c : CASES) {
        // tshark reads no checksum of a fragment or of a cut datagram.
        if (c.fragment || c.cut || c.csum == field::zero)
            continue;
        built b = build(c);
        before.push_back(b.f);
        after.push_back(b.f);
        pio_forward_csum_complete(after.back().data(), after.back().size());
        judged.push_back(&c);
    }
    char tmpl[] = "/tmp/pio_fcsum_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto st_before = tshark_status(before, dir + "/before.pcap");
    auto st_after = tshark_status(after, dir + "/after.pcap");
    (void)!system(("rm -rf " + dir).c_str());
    ASSERT_EQ(st_before.size(), judged.size());
    ASSERT_EQ(st_after.size(), judged.size());
    for (size_t i = 0; i < judged.size(); i++) {
        const frame_case &c = *judged[i];
        const bool good_before = c.csum == field::intact || c.csum == field::intact_equal_to_unfinished;
        EXPECT_EQ(st_before[i], good_before ? "1" : "0") << c.name << " before";
        EXPECT_EQ(st_after[i], c.csum == field::corrupt ? "0" : "1") << c.name << " after";
    }
}

} // namespace
