// SPDX-License-Identifier: BSD-3-Clause
// A replay shard, "p/M": process p of M replaying one capture file delivers
// only the frames of its share of the address pairs. One parser for the back
// end (PACKET_IO_REPLAY_SHARD) and pktio (--shard). Header-only.
#ifndef PIO_REPLAY_SHARD_H
#define PIO_REPLAY_SHARD_H

#include <stdint.h>

// Shards of one replay, at most: M workers' worth of a shared group each.
constexpr int PIO_MAX_REPLAY_SHARDS = 1024;

struct pio_shard_t {
    int index = 0; // p, 0 to count - 1
    int count = 1; // M; 1: the whole file
};

namespace pio_shard_detail {
// Decimal digits alone, no sign, space or leading zero ("0" itself is one);
// the number in *n, the text after it in *end.
inline bool parse_digits(const char *s, long *n, const char **end)
{
    if (*s < '0' || *s > '9' || (s[0] == '0' && s[1] >= '0' && s[1] <= '9'))
        return false;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > PIO_MAX_REPLAY_SHARDS)
            return false;
    }
    *n = v;
    *end = s;
    return true;
}
} // namespace pio_shard_detail

// Whether text is "p/M" with M from 1 to PIO_MAX_REPLAY_SHARDS and p from 0
// to M - 1, in digits alone; the shard in *out.
inline bool pio_parse_shard(const char *text, pio_shard_t *out)
{
    long p = 0, m = 0;
    const char *rest = nullptr;
    if (text == nullptr || !pio_shard_detail::parse_digits(text, &p, &rest) || *rest != '/' ||
        !pio_shard_detail::parse_digits(rest + 1, &m, &rest) || *rest != '\0' || m < 1 || p >= m)
        return false;
    out->index = (int)p;
    out->count = (int)m;
    return true;
}

// The shard of a frame whose dispatch value (the mix, before it is taken
// modulo the workers) is h, in a replay of workers workers split count
// ways: (h mod count * workers) div workers, the member of a shared group of
// count * workers members that h picks, divided by the workers of a process.
// So h mod workers, the worker, is the same in every shard. A frame without
// an IP header has no h: it goes to shard 0.
inline int pio_shard_of(uint32_t h, int workers, int count)
{
    const uint32_t members = (uint32_t)workers * (uint32_t)count;
    return (int)((h % members) / (uint32_t)workers);
}

// The back end keeps a shard in one int (p << 16 | M).
inline int pio_shard_pack(pio_shard_t s) { return s.index << 16 | s.count; }
inline pio_shard_t pio_shard_unpack(int v) { return {v >> 16, v & 0xffff}; }

#endif
