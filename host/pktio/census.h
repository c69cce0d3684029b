// SPDX-License-Identifier: BSD-3-Clause
// The frames of a capture file as libpcap reads them, counted by pktio on a
// thread of its own beside the replay: every record read, those the filter
// refuses, and those of 14 bytes or less, which the back end skips. The
// replay's account is then read = delivered + skipped + filtered, and the
// count of frames to deliver gives the progress line its percentage.
#ifndef PKTIO_CENSUS_H
#define PKTIO_CENSUS_H

#include <pcap/pcap.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct census_counts {
    uint64_t read = 0, skipped = 0, filtered = 0;
    uint64_t other_shards = 0; // a replay shard's: frames of the other shards
    uint64_t deliverable() const { return read - skipped - filtered - other_shards; }
};

// A replay shard as the back end splits the file (replay_shard.h): the
// count also tells apart the frames of this shard (p of M, with the
// dispatch seed and worker count of the replay) from the others'.
struct census_shard {
    int index = 0, count = 1; // count 1: the whole file
    int workers = 1;
    uint32_t seed = 0;
};

struct file_census {
    std::thread thread;
    std::atomic<bool> done{false}; // the whole file has been counted
    std::atomic<bool> stop{false};
    // Written by the counting thread; read only once done.
    census_counts total;
    std::string error; // libpcap's reason when the file ended in a bad record
    census_shard shard; // set before census_start
    // The counts at every CHECKPOINT-th deliverable frame, for the account
    // of a run stopped part-way.
    std::vector<census_counts> checkpoints;
    bool checkpoints_short = false; // no memory for more of them
    static constexpr uint64_t CHECKPOINT = 256;
};

// Starts counting path with the filter (empty: none). False with a reason
// in err, which does not name the file, when the file cannot be opened or
// the filter does not compile.
bool census_start(file_census &c, const std::string &path, const std::string &filter, std::string &err);

// Waits for the count to finish.
void census_wait(file_census &c);
// Ends the count where it is (a run stopped part-way needs no more of it).
void census_stop(file_census &c);

// The part of the file that a run stopped after delivered frames accounts
// for: delivered frames plus the skipped and filtered ones before them (as
// far as the checkpoints tell). Only after census_wait or census_stop.
census_counts census_account_at(const file_census &c, uint64_t delivered);

#endif
