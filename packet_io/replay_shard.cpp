// SPDX-License-Identifier: BSD-3-Clause
// Replay shards: M processes (on one machine or on M machines reading one
// file) replay the same capture, and process p delivers only the frames
// whose dispatch value h has (h mod M N) div N == p, N the worker count.
// That is the member a shared live group of M N members would give a frame
// (member p N + k being worker k of process p), and since
// (h mod M N) mod N = h mod N, each frame lands on the worker a single
// replay gives it: with one seed in every process each address pair is in
// exactly one process, and the union of the shards is the file, each frame
// once. Frames without an IP header (worker 0) go to shard 0.
#include "pio_capture.h"
#include "replay_shard.h"

constinit int pio_replay_shard_count = 1;
constinit int pio_replay_shard_index = 0;
constinit std::atomic<uint64_t> pio_replay_other_shard_frames{0};

// M N, set once with the shard (M up to 1024, N up to 128: it fits).
static constinit uint32_t shard_members = 1;

bool pio_replay_shard_setup(bool replay)
{
    const int v = pio_env(PIO_ENV_REPLAY_SHARD);
    pio_replay_shard_count = 1;
    pio_replay_shard_index = 0;
    if (v == PIO_ENV_UNSET)
        return true;
    const pio_shard_t s = pio_shard_unpack(v);
    if (!replay) {
        pio_error("%s=%d/%d splits a replay: live capture shares a fanout group instead (%s with %s=1)",
                  pio_env_name(PIO_ENV_REPLAY_SHARD), s.index, s.count, pio_env_name(PIO_ENV_FANOUT_GROUP),
                  pio_env_name(PIO_ENV_RUN_TO_COMPLETION));
        return false;
    }
    pio_replay_shard_count = s.count;
    pio_replay_shard_index = s.index;
    shard_members = (uint32_t)s.count * (uint32_t)g_pcap_work_thread_num;
    return true;
}

bool pio_replay_shard_take(const unsigned char *data, uint32_t caplen, unsigned int *t)
{
    uint32_t h;
    if (!pio_dispatch_value(data, caplen, &h)) {
        *t = 0;
        if (pio_replay_shard_index == 0)
            return true;
    } else {
        const uint32_t n = (uint32_t)g_pcap_work_thread_num;
        const uint32_t member = h % shard_members;
        if (member / n == (uint32_t)pio_replay_shard_index) {
            // member mod N is h mod N: the worker of a single replay.
            *t = member - (uint32_t)pio_replay_shard_index * n;
            return true;
        }
    }
    pio_replay_other_shard_frames.store(pio_replay_other_shard_frames.load(std::memory_order_relaxed) + 1,
                                        std::memory_order_relaxed);
    return false;
}
