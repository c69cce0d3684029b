// What pktio counts while the back end runs: per worker frames, bytes and
// conversations, filled by the packet callback on each worker without locks
// (every worker writes only its own record), read once the workers stopped.
#ifndef PKTIO_RUN_STATS_H
#define PKTIO_RUN_STATS_H

#include <pcap/pcap.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "stream_internal.h"
#include "worker_files.h"

constexpr int PKTIO_MAX_WORKERS = 128;

// An IP address pair, both directions together: a is the smaller address in
// byte order. IPv4 addresses use the first four bytes.
struct conv_key {
    uint8_t version; // 4 or 6
    std::array<uint8_t, 16> a, b;
    bool operator==(const conv_key &) const = default;
};
struct conv_key_hash {
    size_t operator()(const conv_key &k) const;
};
struct conv_count {
    uint64_t frames = 0, bytes = 0;
};
using conv_map = std::unordered_map<conv_key, conv_count, conv_key_hash>;

struct alignas(64) worker_stats {
    std::atomic<uint64_t> frames{0}, bytes{0}, non_ip{0};
    // In-line topologies: frames the callback accepted (forwarded) and
    // refused, by direction.
    std::atomic<uint64_t> accepted[2] = {}, refused[2] = {};
    conv_map convs;
};

struct run_stats {
    worker_stats workers[PKTIO_MAX_WORKERS];
    int nworkers = 0;
    bool count_conversations = true;
    worker_files *split = nullptr; // -w/--split: each worker's frames
};

// Counts one delivered frame on worker t (called on that worker).
void stats_count_frame(run_stats &s, const raw_pkt_t *pkt, int t);

// Formats an address of a conversation.
std::string conv_addr(const conv_key &k, bool second);

// Builds the summary document: workers, totals, conversations, and the
// conversations seen on more than one worker.
nlohmann::ordered_json stats_summary(const run_stats &s, double seconds, bool with_drops,
                                     long (*app_drop)(int), long lib_drops, bool list_conversations);
// Prints the summary document as tables for people.
void stats_print(const nlohmann::ordered_json &doc, FILE *out);

#endif
