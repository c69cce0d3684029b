// SPDX-License-Identifier: BSD-3-Clause
#include "run_stats.h"

#include <arpa/inet.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "net/kova_net.h"

// Counts frames, bytes and address pairs per worker, then folds the counters into a JSON document
// from which the text report is printed. stats_enter and stats_leave bracket a worker's use of the
// shared run_stats, and stats_stop closes the gates and waits for those still inside. Between the
// two calls stats_count_frame updates the worker's own slot, so workers do not share counters.
// stats_summary takes no lock when it reads the slots and merges the conversation tables, so its
// figures are settled only once the workers have stopped. stats_print and
// stats_conversations_problem read nothing but the finished document.
static bool locate_pair(const raw_pkt_t *pkt, conv_key &key)
{
    const auto *frame = static_cast<const uint8_t *>(pkt->raw_pkt_data);
    int len = pkt->raw_pkt_len;
    // The last argument picks the protocol: 12 is tried for IPv4 and, when that gives null, 13 for
    // IPv6. A frame with neither is no conversation.
    const auto *ip = static_cast<const uint8_t *>(KOVA_net_jump_to_layer_len(frame, len, 4, 12));
    int alen, src_off, dst_off;
    if (ip != nullptr) {
        // Offsets of the source and destination address in the IP header: 12 and 16 in IPv4, 8 and
        // 24 in IPv6.
        key.version = 4, alen = 4, src_off = 12, dst_off = 16;
    } else if ((ip = static_cast<const uint8_t *>(KOVA_net_jump_to_layer_len(frame, len, 4, 13))) != nullptr) {
        key.version = 6, alen = 16, src_off = 8, dst_off = 24;
    } else {
        return false;
    }
    // The destination comes last, so its end bounds both addresses. Behind a 14-byte Ethernet
    // header, IPv4 needs 14 + 16 + 4 = 34 bytes and IPv6 needs 14 + 24 + 16 = 54; a shorter frame
    // is counted as non-IP by the caller.
    if (ip + dst_off + alen > frame + len)
        return false; // addresses not captured
    // An IPv4 address fills only the first 4 bytes. The rest must be the same in every key, or one
    // pair could give two different keys.
    key.a.fill(0);
    key.b.fill(0);
    const uint8_t *s = ip + src_off, *d = ip + dst_off;
    if (memcmp(s, d, (size_t)alen) > 0)
        std::swap(s, d);
    memcpy(key.a.data(), s, (size_t)alen);
    memcpy(key.b.data(), d, (size_t)alen);
    return true;
}

// True lets worker t touch its statistics until it calls stats_leave. False means the run is
// stopping: the gate is down again and the frame must not be counted.
bool stats_enter(run_stats &s, int t)
{
    worker_gate &g = s.gates[t];
    // The gate goes up before the flag is read, while stats_stop sets the flag before it reads the
    // gates. With both sides sequentially consistent, at least one sees the other; with a weaker
    // order a worker could enter just as stats_stop found its gate down.
    g.busy.store(1, std::memory_order_seq_cst);
    if (!s.stopping.load(std::memory_order_seq_cst))
        return true;
    // Without this, stats_stop would spin for ever on a worker that had turned back.
    g.busy.store(0, std::memory_order_release);
    return false;
}

// The release store pairs with the load in stats_stop: whoever sees the gate down also sees all
// that the worker wrote before.
void stats_leave(run_stats &s, int t) { s.gates[t].busy.store(0, std::memory_order_release); }

// On return no worker is between stats_enter and stats_leave, and later entries are refused. A
// worker must not call this while its own gate is up: it would wait for itself.
void stats_stop(run_stats &s)
{
    s.stopping.store(true, std::memory_order_seq_cst);
    for (int t = 0; t < s.nworkers; t++)
        while (s.gates[t].busy.load(std::memory_order_seq_cst) != 0)
            sched_yield();
}

// May run while workers count. The slots are read one after another, so the sum is a running
// figure, not a snapshot of one instant.
uint64_t stats_frames(const run_stats &s)
{
    uint64_t n = 0;
    for (int t = 0; t < s.nworkers; t++)
        n += s.workers[t].frames.load(std::memory_order_relaxed);
    return n;
}

void stats_count_frame(run_stats &s, const raw_pkt_t *pkt, int t)
{
    worker_stats &w = s.workers[t];
    // Frames and bytes come first, so they stay whole whatever becomes of the conversation below.
    w.frames.fetch_add(1, std::memory_order_relaxed);
    w.bytes.fetch_add((uint64_t)pkt->raw_pkt_len, std::memory_order_relaxed);
    if (s.split != nullptr)
        worker_files_write(*s.split, t, pkt);
    // With conversations off the frame is not parsed at all, so non_ip is not raised here either.
    if (!s.count_conversations)
        return;
    conv_key key{};
    if (!locate_pair(pkt, key)) {
        w.non_ip.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A refused entry costs only the conversation figures; convs_short records how many frames
    // they lack.
    if (!w.convs.add(key, (uint64_t)pkt->raw_pkt_len))
        w.convs_short.fetch_add(1, std::memory_order_relaxed);
}

std::string conv_addr(const conv_key &k, bool second)
{
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator.
    char buf[INET6_ADDRSTRLEN];
    const uint8_t *a = second ? k.b.data() : k.a.data();
    inet_ntop(k.version == 4 ? AF_INET : AF_INET6, a, buf, sizeof buf);
    return buf;
}

// Sets workers, totals and, on request, conversation_list in doc, leaving its other keys alone.
// app_drop may be null, which counts as no drops.
void stats_summary(nlohmann::ordered_json &doc, const run_stats &s, double seconds, long (*app_drop)(int),
                   long lib_drops, bool list_conversations)
{
    using json = nlohmann::ordered_json;
    json workers = json::array();
    uint64_t frames = 0, bytes = 0, non_ip = 0, most = 0, acc[2] = {}, ref[2] = {}, convs_short = 0;
    long drops = 0;
    std::vector<const conv_table *> tables;

    for (int t = 0; t < s.nworkers; t++) {
        const worker_stats &w = s.workers[t];
        const long dn = app_drop ? app_drop(t) : 0;
        json row = {{"worker", t},          {"frames", w.frames.load()},
                    {"bytes", w.bytes.load()}, {"non_ip", w.non_ip.load()},
                    {"conversations", w.convs.size()}, {"app_drops", dn}};
        frames += w.frames, bytes += w.bytes, non_ip += w.non_ip, drops += dn, convs_short += w.convs_short;
        // For the imbalance below: with 4 workers, 1000 frames and 400 on the busiest, 400 * 4 /
        // 1000 = 1.6. One worker taking everything would give 4.
        most = std::max<uint64_t>(most, w.frames);
        for (int d = 0; d < 2; d++)
            acc[d] += w.accepted[d], ref[d] += w.refused[d];
        workers.push_back(row);
        tables.push_back(&w.convs);
    }
    // A pair seen by two workers has an entry in both tables, so the total cannot be the sum of
    // the rows' conversation counts.
    const conv_merged convs = conv_merge(tables.data(), s.nworkers, list_conversations);

    // The busiest worker against an even share: 1 is perfect balance.
    const double imbalance = frames > 0 ? (double)most * s.nworkers / (double)frames : 0.0;
    // frames_read and frames_skipped are unknown here and stay null; stats_print leaves out their
    // lines unless they hold numbers.
    json totals = {{"frames", frames},
                   {"frames_read", nullptr},
                   {"frames_skipped", nullptr},
                   {"bytes", bytes},
                   {"non_ip", non_ip},
                   {"seconds", seconds},
                   {"frames_per_second", seconds > 0 ? (double)frames / seconds : 0.0},
                   {"load_imbalance", imbalance},
                   {"conversations", convs.conversations},
                   {"conversations_on_several_workers", convs.on_several_workers},
                   {"app_drops", drops},
                   {"lib_drops", lib_drops}};
    // These keys exist only when figures are short: their presence is the signal that stats_print
    // and stats_conversations_problem test.
    if (convs_short > 0 || convs.out_of_memory) {
        totals["conversations_incomplete"] = true;
        totals["frames_without_conversation"] = convs_short;
    }
    if (acc[0] + acc[1] + ref[0] + ref[1] > 0) {
        totals["accepted"] = {acc[0], acc[1]};
        totals["refused"] = {ref[0], ref[1]};
    }
    doc["workers"] = workers;
    doc["totals"] = totals;
    if (list_conversations) {
        // The list is the report's largest part: where it finds no memory it
        // is left out, and the report says that the conversation figures are
        // short, as it does when the merge runs out. What was built of it is
        // kept, not taken apart: that would allocate too.
        json conv_list = json::array();
        try {
            convs.for_each([&](const conv_key &k, const conv_count &c, const std::vector<int> &on) {
                conv_list.push_back({{"a", conv_addr(k, false)}, {"b", conv_addr(k, true)}, {"ip", k.version},
                                     {"frames", c.frames}, {"bytes", c.bytes}, {"workers", on}});
            });
            doc["conversation_list"] = std::move(conv_list);
        } catch (const std::bad_alloc &) {
            static json abandoned;
            // The swap allocates nothing and leaves conv_list null, so its destructor has nothing
            // to take apart; the static holds the partial list beyond this call.
            abandoned.swap(conv_list);
            doc["totals"]["conversations_incomplete"] = true;
            doc["totals"]["frames_without_conversation"] = convs_short;
        }
    }
}

// Null or any other non-number reads as 0.
static unsigned long long u64(const nlohmann::ordered_json &v) { return v.is_number() ? v.get<unsigned long long>() : 0; }

std::string stats_conversations_problem(const nlohmann::ordered_json &doc)
{
    // doc is const, and operator[] on a const document needs the key to exist, so optional keys
    // are tested with contains first.
    const auto &tot = doc["totals"];
    if (!tot.contains("conversations_incomplete"))
        return "";
    const unsigned long long n = u64(tot["frames_without_conversation"]);
    std::string what = n > 0 ? std::to_string(n) + " frames of new conversations found no memory to be counted in"
                             : "the conversations' merge found no memory to finish";
    return "out of memory: " + what + "; the frame counts are whole, the conversation figures short " +
           "(fewer workers, or more memory for pktio)";
}

// stats_print has the two-parameter form that report_emit calls, which leaves no room for this
// choice as an argument.
static bool g_list_idle_workers = false;

void stats_list_idle_workers(bool all) { g_list_idle_workers = all; }

void stats_print(const nlohmann::ordered_json &doc, FILE *out)
{
    const auto &tot = doc["totals"];
    // latency_us marks a live run, which adds the drops column and the lines on drops.
    const bool live = doc.contains("latency_us");
    fprintf(out, "\n%8s %12s %14s %8s %8s%s\n", "worker", "frames", "bytes", "non-ip", "convs", live ? "    drops" : "");
    size_t idle = 0;
    for (const auto &w : doc["workers"]) {
        // In a live run a worker with no frames but some drops still gets its row, since its drops
        // would otherwise show only in the total.
        if (!g_list_idle_workers && u64(w["frames"]) == 0 && (!live || w["app_drops"].get<long>() == 0)) {
            idle++;
            continue;
        }
        fprintf(out, "%8d %12llu %14llu %8llu %8llu", w["worker"].get<int>(), u64(w["frames"]), u64(w["bytes"]),
                u64(w["non_ip"]), u64(w["conversations"]));
        if (live)
            fprintf(out, " %8ld", w["app_drops"].get<long>());
        fprintf(out, "\n");
    }
    fprintf(out, "%8s %12llu %14llu %8llu %8llu", "total", u64(tot["frames"]), u64(tot["bytes"]), u64(tot["non_ip"]),
            u64(tot["conversations"]));
    if (live)
        fprintf(out, " %8ld", tot["app_drops"].get<long>());
    fprintf(out, "\n");
    if (idle > 0)
        fprintf(out, "(%zu of %zu workers received nothing: --all-workers lists them)\n", idle, doc["workers"].size());
    // A run of a few milliseconds is mostly its start and its end, and a
    // handful of frames spread over the workers says nothing of balance:
    // below STATS_RATE_MIN_FRAMES neither is printed (the JSON keeps them).
    const double secs = tot["seconds"].get<double>();
    char took[32];
    // 0.0523 prints as "52.3 ms", 0.1 as "0.100 s".
    if (secs < 0.1)
        snprintf(took, sizeof took, "%.1f ms", secs * 1000);
    else
        snprintf(took, sizeof took, "%.3f s", secs);
    if (u64(tot["frames"]) == 0)
        fprintf(out, "\n%s, no frames\n", took);
    else if (u64(tot["frames"]) < STATS_RATE_MIN_FRAMES)
        fprintf(out, "\n%s, %llu frames (too few for a rate or a balance)\n", took, u64(tot["frames"]));
    else
        fprintf(out, "\n%s, %.0f frames/s, load imbalance %.2f (busiest worker / mean)\n", took,
                tot["frames_per_second"].get<double>(), tot["load_imbalance"].get<double>());
    if (tot["frames_read"].is_number()) {
        fprintf(out, "frames: %llu read, %llu delivered", u64(tot["frames_read"]), u64(tot["frames"]));
        if (tot.contains("frames_not_delivered") && u64(tot["frames_not_delivered"]) > 0)
            fprintf(out, ", %llu read and not delivered before the stop", u64(tot["frames_not_delivered"]));
        fprintf(out, ", %llu skipped (14 bytes or less)", u64(tot["frames_skipped"]));
        if (tot.contains("frames_filtered"))
            fprintf(out, ", %llu refused by the filter", u64(tot["frames_filtered"]));
        fprintf(out, "\n");
    }
    if (live && tot["frames_skipped"].is_number())
        fprintf(out, "skipped: %llu frames of 14 bytes or less\n", u64(tot["frames_skipped"]));
    if (live && tot.contains("frames_longer_than_slot") && u64(tot["frames_longer_than_slot"]) > 0)
        fprintf(out, "longer than the capture slot: %llu frames, counted and not forwarded (the MTU went up during "
                     "the run: restart to take it)\n",
                u64(tot["frames_longer_than_slot"]));
    if (live)
        fprintf(out, "dropped: %ld by the back end (queues full, frames longer than the slot), %ld by libpcap\n",
                tot["app_drops"].get<long>(),
                tot["lib_drops"].get<long>());
    fprintf(out, "conversations: %llu, on more than one worker: %llu%s\n", u64(tot["conversations"]),
            u64(tot["conversations_on_several_workers"]),
            tot.contains("conversations_incomplete") ? " (short: out of memory)" : "");
    if (doc.contains("conversation_list")) {
        fprintf(out, "\n%-40s %-40s %10s %12s  %s\n", "address A", "address B", "frames", "bytes", "worker");
        for (const auto &c : doc["conversation_list"]) {
            // Joins the worker numbers with commas: workers 0 and 3 print as "0,3", followed by
            // the marker for a split conversation.
            std::string on;
            for (const auto &w : c["workers"]) {
                if (!on.empty())
                    on += ',';
                on += std::to_string(w.get<int>());
            }
            bool several = c["workers"].size() > 1;
            fprintf(out, "%-40s %-40s %10llu %12llu  %s%s\n", c["a"].get<std::string>().c_str(),
                    c["b"].get<std::string>().c_str(), u64(c["frames"]), u64(c["bytes"]), on.c_str(),
                    several ? "  <- SEVERAL WORKERS" : "");
        }
    }
}
