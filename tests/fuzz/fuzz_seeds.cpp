// SPDX-License-Identifier: BSD-3-Clause
// Makes the seed corpora of the fuzz targets from capture files:
//   pio_fuzz_seeds OUT_DIR CAPTURE...
// writes OUT_DIR/{intake,locator,segment,capfile}/ with a few dozen inputs
// per capture in each target's input format, plus oversize TCP frames for
// segmentation that the captures may not have.
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tcp_frames.h"

namespace {

constexpr size_t PER_CAPTURE = 48;
constexpr size_t CAPFILE_MAX_BYTES = 32768;

void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

std::vector<uint8_t> with_prefix(std::initializer_list<uint8_t> prefix, const uint8_t *f, size_t n)
{
    std::vector<uint8_t> v(prefix);
    v.insert(v.end(), f, f + n);
    return v;
}

std::string base_name(const std::string &p)
{
    auto s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pio_fuzz_seeds OUT_DIR CAPTURE...\n");
        return 2;
    }
    const std::string out = argv[1];
    mkdir(out.c_str(), 0755);
    for (const char *t : {"intake", "locator", "segment", "capfile"})
        mkdir((out + "/" + t).c_str(), 0755);

    int written = 0;
    for (int a = 2; a < argc; a++) {
        const std::string cap = argv[a], name = base_name(cap);
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t *p = pcap_open_offline(cap.c_str(), errbuf);
        if (p == nullptr) {
            fprintf(stderr, "pio_fuzz_seeds: %s: %s\n", cap.c_str(), errbuf);
            continue;
        }
        // Every frame, to pick evenly from.
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint32_t> wire;
        pcap_pkthdr *h;
        const u_char *d;
        while (pcap_next_ex(p, &h, &d) == 1) {
            frames.emplace_back(d, d + h->caplen);
            wire.push_back(h->len);
        }
        const size_t step = frames.size() / PER_CAPTURE + 1;
        for (size_t i = 0; i < frames.size(); i += step) {
            const auto &f = frames[i];
            const std::string id = name + "-" + std::to_string(i);
            uint32_t w = wire[i];
            put(out + "/intake/" + id, with_prefix({(uint8_t)(i & 1), (uint8_t)w, (uint8_t)(w >> 8),
                                                     (uint8_t)(w >> 16), (uint8_t)(w >> 24)},
                                                    f.data(), f.size()));
            put(out + "/locator/" + id, with_prefix({(uint8_t)(i & 1), 0}, f.data(), f.size()));
            written += 2;
        }
        // Segmentation: the oversize frames of the capture, and a few others.
        size_t seg = 0;
        for (size_t i = 0; i < frames.size() && seg < PER_CAPTURE; i++)
            if (frames[i].size() > 1514 || i % step == 0) {
                put(out + "/segment/" + name + "-" + std::to_string(i),
                    with_prefix({0, 0}, frames[i].data(), frames[i].size()));
                seg++, written++;
            }
        // The capture file itself when small, else its first frames.
        pcap_dumper_t *dump = pcap_dump_open(p, (out + "/capfile/" + name + ".pcap").c_str());
        size_t bytes = 24;
        for (size_t i = 0; dump && i < frames.size() && bytes < CAPFILE_MAX_BYTES; i++) {
            pcap_pkthdr hh{};
            hh.caplen = (bpf_u_int32)frames[i].size();
            hh.len = wire[i];
            hh.ts = {(time_t)(1000 + i), 0};
            pcap_dump((u_char *)dump, &hh, frames[i].data());
            bytes += 16 + frames[i].size();
        }
        if (dump)
            pcap_dump_close(dump), written++;
        struct stat st;
        if (stat(cap.c_str(), &st) == 0 && (size_t)st.st_size <= CAPFILE_MAX_BYTES) {
            std::ifstream in(cap, std::ios::binary);
            std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            put(out + "/capfile/" + name, all);
            written++;
        }
        pcap_close(p);
    }

    // Oversize IPv4 TCP frames: options, trailers, a total length of 0.
    using pio_test::tcp_frame_shape;
    const tcp_frame_shape shapes[] = {
        {20, 20, 3 * 1400 + 160, 0},
        {24, 40, 2000, 6},
        {60, 60, 1600, 0},
        {20, 32, 1401, 0, 0xffffffe8u},
        {20, 20, 3000, 0, 1, 0x0800, 6, 0},
    };
    int k = 0;
    for (auto &s : shapes) {
        auto f = pio_test::build_tcp_frame(s);
        // The second one also meets a few failed sends.
        const uint8_t fail_mask = k == 1 ? 0x05 : 0;
        put(out + "/segment/shape-" + std::to_string(k), with_prefix({fail_mask, 0}, f.data(), f.size()));
        k++, written++;
    }
    printf("pio_fuzz_seeds: %d seeds in %s\n", written, out.c_str());
    return 0;
}
