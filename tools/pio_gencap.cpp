// SPDX-License-Identifier: BSD-3-Clause
// pio_gencap: writes a synthetic capture file for tests, the demo and the
// benchmarks. Every frame is unique: its index (frame number from 0) is in
// the first four bytes of the transport payload, or of the padding of an ARP
// frame, in network order.
//
//   pio_gencap OUT FRAMES [--pairs P] [--scan] [--size 64|imix|mixed] [--mix plain|mixed|encap] [--seed S]
//
// Frames pick their pair of hosts at random among P, or with --scan in turn
// (frame i: pair i mod P), as a scan meets a new pair at every frame. A pair
// has an IPv4 and an IPv6 address each, so --mix mixed and encap make up to
// 2P conversations (IP address pairs).
// --mix mixed: IPv4 TCP/UDP, IPv6 TCP/UDP, 802.1Q and QinQ-tagged IPv4, ARP.
// --mix encap: IPv4 and IPv6 plain, behind MPLS label stacks (one or two
// labels, some behind an 802.1Q tag) and in PPPoE sessions.
// --mix plain: IPv4 UDP only. Sizes: 64 bytes; imix 64/594/1514 in 7:4:1;
// mixed 60..1514 bytes.
#include <pcap/pcap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

void be16(uint8_t *p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void be32(uint8_t *p, uint32_t v) { be16(p, v >> 16), be16(p + 2, v & 0xffff); }

uint16_t ip_checksum(const uint8_t *h, int len)
{
    uint32_t s = 0;
    for (int i = 0; i < len; i += 2)
        s += uint32_t(h[i] << 8 | h[i + 1]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

enum kind { V4_TCP, V4_UDP, V6_TCP, V6_UDP, V4_VLAN, V4_QINQ, ARP, V4_MPLS, V6_MPLS, V4_PPPOE, V6_PPPOE };

struct options {
    std::string out;
    long frames = 0;
    long pairs = 64;
    bool scan = false;
    std::string size = "mixed";
    std::string mix = "mixed";
    unsigned seed = 1;
};

int pick_len(const options &o, std::mt19937 &rng)
{
    if (o.size == "64")
        return 64;
    if (o.size == "imix") {
        int r = int(rng() % 12);
        return r < 7 ? 64 : r < 11 ? 594 : 1514;
    }
    return 60 + int(rng() % (1514 - 60 + 1));
}

const kind encap_kinds[] = {V4_UDP, V6_TCP, V4_MPLS, V6_MPLS, V4_PPPOE, V6_PPPOE};

kind pick_kind(const options &o, std::mt19937 &rng)
{
    if (o.mix == "plain")
        return V4_UDP;
    int r = int(rng() % 100);

    if (r < 35) return V4_TCP;
    if (r < 60) return V4_UDP;
    if (r < 70) return V6_TCP;
    if (r < 80) return V6_UDP;
    if (r < 90) return V4_VLAN;
    if (r < 95) return V4_QINQ;
    return ARP;
}

std::vector<uint8_t> build(kind k, long pair, bool reply, int want_len, uint32_t index)
{
    std::vector<uint8_t> f(14, 0);
    uint8_t mac_a[6] = {0x02, 0, 0, uint8_t(pair >> 16), uint8_t(pair >> 8), uint8_t(pair)};
    uint8_t mac_b[6] = {0x02, 1, 0, uint8_t(pair >> 16), uint8_t(pair >> 8), uint8_t(pair)};
    memcpy(f.data(), reply ? mac_a : mac_b, 6);
    memcpy(f.data() + 6, reply ? mac_b : mac_a, 6);
    size_t type_off = 12;
    if (k == V4_VLAN || k == V4_QINQ) {
        int tags = k == V4_QINQ ? 2 : 1;
        for (int t = 0; t < tags; t++) {
            be16(f.data() + type_off, t == 0 && tags == 2 ? 0x88a8 : 0x8100);
            f.resize(f.size() + 4);
            be16(f.data() + type_off + 2, unsigned(100 + pair % 50 + t));
            type_off += 4;
        }
    }
    // MPLS: one or two labels, the first of every third pair behind a tag;
    // there is no EtherType in front of the IP header then.
    size_t pppoe_off = 0;
    bool encap = false;
    if (k == V4_MPLS || k == V6_MPLS) {
        // Appended byte by byte: GCC's -O3 misjudges a resize here.
        auto put32 = [&f](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                f.push_back(uint8_t(v >> shift));
        };
        f.resize(12);
        if (pair % 3 == 0) {
            put32(0x81000000u | unsigned(200 + pair % 50));
            type_off += 4;
        }
        const int labels = 1 + int(pair % 2);
        f.push_back(0x88), f.push_back(0x47);
        for (int n = 0; n < labels; n++) {
            const uint32_t label = uint32_t(16 + pair * 2 + n);
            put32(label << 12 | (n + 1 == labels ? 0x100u : 0u) | 64u);
        }
        encap = true;
    } else if (k == V4_PPPOE || k == V6_PPPOE) {
        be16(f.data() + type_off, 0x8864);
        pppoe_off = f.size();
        const unsigned session = unsigned(1 + pair % 60000), proto = k == V4_PPPOE ? 0x0021 : 0x0057;
        for (unsigned b : {0x11u, 0x00u, session >> 8, session & 0xff, 0u, 0u, proto >> 8, proto & 0xff})
            f.push_back(uint8_t(b));
        encap = true;
    }
    const size_t l3 = f.size();
    auto set_type = [&](unsigned type) {
        if (!encap)
            be16(f.data() + type_off, type);
    };
    uint32_t a4 = 0x0a000000u + uint32_t(2 * pair + 1), b4 = a4 + 1; // 10.x.y.z pairs
    bool v6 = k == V6_TCP || k == V6_UDP || k == V6_MPLS || k == V6_PPPOE;
    bool tcp = k == V4_TCP || k == V6_TCP || k == V4_VLAN || k == V4_MPLS || k == V6_PPPOE;
    if (k == ARP) {
        be16(f.data() + type_off, 0x0806);
        f.resize(l3 + 28);
        uint8_t *a = f.data() + l3;
        be16(a, 1), be16(a + 2, 0x0800), a[4] = 6, a[5] = 4, be16(a + 6, reply ? 2 : 1);
        memcpy(a + 8, reply ? mac_b : mac_a, 6);
        be32(a + 14, reply ? b4 : a4);
        be32(a + 24, reply ? a4 : b4);
        f.resize(std::max<size_t>(60, f.size() + 4));
        be32(f.data() + l3 + 28, index);
        return f;
    }
    size_t l4;
    if (v6) {
        set_type(0x86dd);
        f.resize(l3 + 40);
        uint8_t *h = f.data() + l3;
        h[0] = 0x60, h[6] = tcp ? 6 : 17, h[7] = 64;
        uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        uint8_t dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        be32(src + 12, uint32_t(2 * pair + 1));
        be32(dst + 12, uint32_t(2 * pair + 2));
        memcpy(h + 8, reply ? dst : src, 16);
        memcpy(h + 24, reply ? src : dst, 16);
        l4 = l3 + 40;
    } else {
        set_type(0x0800);
        f.resize(l3 + 20);
        uint8_t *h = f.data() + l3;
        h[0] = 0x45, h[8] = 64, h[9] = tcp ? 6 : 17;
        be16(h + 4, index & 0xffff);
        be32(h + 12, reply ? b4 : a4);
        be32(h + 16, reply ? a4 : b4);
        l4 = l3 + 20;
    }
    size_t l4_len = tcp ? 20 : 8;
    size_t min_len = l4 + l4_len + 4;
    size_t len = std::max<size_t>(min_len, size_t(want_len));
    f.resize(len);
    uint8_t *t = f.data() + l4;
    unsigned sport = 1024 + unsigned(pair % 50000), dport = tcp ? 80 : 40000;
    be16(t, reply ? dport : sport), be16(t + 2, reply ? sport : dport);
    if (tcp) {
        be32(t + 4, index * 1000u);
        t[12] = 5 << 4, t[13] = 0x18, be16(t + 14, 65535);
    } else {
        be16(t + 4, unsigned(len - l4));
    }
    be32(t + l4_len, index);
    for (size_t i = l4 + l4_len + 4; i < len; i++)
        f[i] = uint8_t(i * 7 + index);
    if (pppoe_off != 0) // the PPP payload: protocol field and IP packet
        be16(f.data() + pppoe_off + 4, unsigned(len - pppoe_off - 6));
    if (v6) {
        be16(f.data() + l3 + 4, unsigned(len - l4));
    } else {
        uint8_t *h = f.data() + l3;
        be16(h + 2, unsigned(len - l3));
        be16(h + 10, ip_checksum(h, 20));
    }
    return f;
}

const char USAGE[] = "usage: pio_gencap OUT FRAMES [--pairs P] [--scan] [--size 64|imix|mixed] "
                     "[--mix plain|mixed|encap] [--seed S]\n";

int usage()
{
    fputs(USAGE, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "pio_gencap: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (a == "--pairs") o.pairs = atol(val("--pairs"));
        else if (a == "--scan") o.scan = true;
        else if (a == "--size") o.size = val("--size");
        else if (a == "--mix") o.mix = val("--mix");
        else if (a == "--seed") o.seed = unsigned(atol(val("--seed")));
        else if (a.rfind("--", 0) == 0) return usage();
        else pos.push_back(a);
    }
    if (pos.size() != 2)
        return usage();
    o.out = pos[0];
    o.frames = atol(pos[1].c_str());
    if (o.frames < 0 || o.pairs < 1 || (o.size != "64" && o.size != "imix" && o.size != "mixed") ||
        (o.mix != "plain" && o.mix != "mixed" && o.mix != "encap"))
        return usage();

    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, o.out.c_str());
    if (d == nullptr) {
        fprintf(stderr, "pio_gencap: %s: %s\n", o.out.c_str(), pcap_geterr(dead));
        return 1;
    }
    std::mt19937 rng(o.seed);
    struct timeval ts = {1700000000, 0};
    for (long i = 0; i < o.frames; i++) {
        kind k = pick_kind(o, rng);
        long pair = long(rng() % uint32_t(o.pairs));
        if (o.scan)
            pair = i % o.pairs;
        if (o.mix == "encap") // each pair keeps one encapsulation, both ways
            k = encap_kinds[pair % 6];
        bool reply = rng() & 1;
        auto f = build(k, pair, reply, pick_len(o, rng), uint32_t(i));
        pcap_pkthdr h{};
        h.ts = ts;
        h.caplen = h.len = bpf_u_int32(f.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
        if ((ts.tv_usec += 10) >= 1000000)
            ts.tv_usec -= 1000000, ts.tv_sec++;
    }
    pcap_dump_close(d);
    pcap_close(dead);
    return 0;
}
