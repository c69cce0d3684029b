// SPDX-License-Identifier: BSD-3-Clause
#include "census.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "net/kova_net.h"
#include "pio_limits.h"
#include "replay_shard.h"

namespace {

uint32_t rotl(uint32_t x, int k) { return x << k | x >> (32 - k); }

// The dispatch value of a frame as the back end forms it: the reference
// locator's IPv4 (else IPv6) header, the last four bytes of each address,
// the larger in network order first, mixed with the seed by lookup3's final
// mix; false when the frame has no IP header or its addresses were not
// captured. Written apart from the back end's, to check it.
bool dispatch_value(const u_char *data, uint32_t caplen, uint32_t seed, uint32_t *h)
{
    static constexpr struct { int layer; uint32_t src, dst; } ip[] = {{12, 12, 16}, {13, 20, 36}};
    for (const auto &v : ip) {
        const auto *l3 = static_cast<const u_char *>(KOVA_net_jump_to_layer_len(data, (int)caplen, 4, v.layer));
        if (l3 == nullptr)
            continue;
        const uint32_t off = (uint32_t)(l3 - data);
        if (off >= caplen || caplen - off < v.dst + 4)
            return false;
        uint32_t s, d;
        memcpy(&s, l3 + v.src, 4);
        memcpy(&d, l3 + v.dst, 4);
        const bool src_first = memcmp(l3 + v.src, l3 + v.dst, 4) >= 0;
        uint32_t a = src_first ? s : d, b = src_first ? d : s, c = seed;
        c = (c ^ b) - rotl(b, 14);
        a = (a ^ c) - rotl(c, 11);
        b = (b ^ a) - rotl(a, 25);
        c = (c ^ b) - rotl(b, 16);
        a = (a ^ c) - rotl(c, 4);
        b = (b ^ a) - rotl(a, 14);
        c = (c ^ b) - rotl(b, 24);
        *h = c;
        return true;
    }
    return false;
}

bool in_other_shard(const census_shard &s, const u_char *data, uint32_t caplen)
{
    if (s.count <= 1)
        return false;
    uint32_t h;
    return (dispatch_value(data, caplen, s.seed, &h) ? pio_shard_of(h, s.workers, s.count) : 0) != s.index;
}

void count_frames(file_census *c, pcap_t *in, bpf_program *prog)
{
    census_counts n;
    pcap_pkthdr *hdr;
    const u_char *data;
    int rc = 1;
    while (!c->stop.load(std::memory_order_relaxed) && (rc = pcap_next_ex(in, &hdr, &data)) == 1) {
        n.read++;
        if (prog != nullptr && pcap_offline_filter(prog, hdr, data) == 0) {
            n.filtered++;
        } else if (hdr->caplen <= (bpf_u_int32)PIO_ETH_HDR_LEN) {
            n.skipped++;
        } else if (in_other_shard(c->shard, data, hdr->caplen)) {
            n.other_shards++;
        } else if (n.deliverable() % file_census::CHECKPOINT == 0 && !c->checkpoints_short) {
            // Only the account of a run stopped part-way reads them: without
            // memory for more it is made from those there are.
            try {
                c->checkpoints.push_back(n);
            } catch (const std::bad_alloc &) {
                c->checkpoints_short = true;
            }
        }
    }
    if (rc == PCAP_ERROR)
        c->error = pcap_geterr(in);
    if (prog != nullptr)
        pcap_freecode(prog);
    delete prog;
    pcap_close(in);
    c->total = n;
    if (rc != 1) // the whole file, not a count stopped part-way
        c->done.store(true, std::memory_order_release);
}

} // namespace

bool census_start(file_census &c, const std::string &path, const std::string &filter, std::string &err)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *in = pcap_open_offline(path.c_str(), errbuf);
    if (in == nullptr) {
        // The caller names the file: libpcap's reason without the path it
        // starts with.
        err = errbuf;
        if (err.rfind(path + ": ", 0) == 0)
            err.erase(0, path.size() + 2);
        if (err == strerror(EMFILE))
            err += " (raise the limit of open files: ulimit -n)";
        return false;
    }
    bpf_program *prog = nullptr;
    if (!filter.empty()) {
        prog = new bpf_program;
        // As the back end compiles it: optimised, netmask 0.
        if (pcap_compile(in, prog, filter.c_str(), 1, 0) < 0) {
            err = "filter '" + filter + "': " + pcap_geterr(in);
            delete prog;
            pcap_close(in);
            return false;
        }
    }
    c.thread = std::thread(count_frames, &c, in, prog);
    return true;
}

void census_wait(file_census &c)
{
    if (c.thread.joinable())
        c.thread.join();
}

void census_stop(file_census &c)
{
    c.stop.store(true, std::memory_order_relaxed);
    census_wait(c);
}

census_counts census_account_at(const file_census &c, uint64_t delivered)
{
    if (c.done.load(std::memory_order_acquire) && delivered >= c.total.deliverable())
        return c.total;
    // checkpoints[k - 1] holds the counts at deliverable frame k * CHECKPOINT.
    census_counts at;
    const uint64_t k = std::min<uint64_t>(delivered / file_census::CHECKPOINT, c.checkpoints.size());
    if (k > 0)
        at = c.checkpoints[k - 1];
    at.read = delivered + at.skipped + at.filtered + at.other_shards;
    return at;
}
