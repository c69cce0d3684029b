#include "census.h"

namespace {

void count_frames(file_census *c, pcap_t *in, bpf_program *prog)
{
    census_counts n;
    pcap_pkthdr *hdr;
    const u_char *data;
    int rc;
    while ((rc = pcap_next_ex(in, &hdr, &data)) == 1) {
        n.read++;
        if (prog != nullptr && pcap_offline_filter(prog, hdr, data) == 0) {
            n.filtered++;
        } else if (hdr->caplen <= 14) {
            n.skipped++;
        } else if (n.deliverable() % file_census::CHECKPOINT == 0) {
            c->checkpoints.push_back(n);
        }
    }
    if (rc == PCAP_ERROR)
        c->error = pcap_geterr(in);
    if (prog != nullptr)
        pcap_freecode(prog);
    delete prog;
    pcap_close(in);
    c->total = n;
    c->done.store(true, std::memory_order_release);
}

} // namespace

bool census_start(file_census &c, const std::string &path, const std::string &filter, std::string &err)
{
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *in = pcap_open_offline(path.c_str(), errbuf);
    if (in == nullptr) {
        err = errbuf;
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

census_counts census_account_at(const file_census &c, uint64_t delivered)
{
    if (delivered >= c.total.deliverable())
        return c.total;
    // checkpoints[k - 1] holds the counts at deliverable frame k * CHECKPOINT.
    census_counts at;
    const uint64_t k = delivered / file_census::CHECKPOINT;
    if (k > 0 && k <= c.checkpoints.size())
        at = c.checkpoints[k - 1];
    at.read = delivered + at.skipped + at.filtered;
    return at;
}
