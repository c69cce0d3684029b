// SPDX-License-Identifier: BSD-3-Clause
#include "census.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "pio_limits.h"

namespace {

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
    at.read = delivered + at.skipped + at.filtered;
    return at;
}
