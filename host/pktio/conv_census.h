// SPDX-License-Identifier: BSD-3-Clause
// The conversations (IP address pairs) of a run. Each worker counts its own
// in a flat table of its own: open addressing with linear probing, one slot
// per conversation (24 bytes for IPv4, 48 for IPv6) and no allocation per
// conversation, so memory follows the conversations and a frame costs a
// probe. The summary merges the workers' tables in parallel, a share of the
// hash range per thread; a scan, where every frame is a new pair, then
// costs about what its replay does.
#ifndef PKTIO_CONV_CENSUS_H
#define PKTIO_CONV_CENSUS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <compare>
#include <functional>
#include <vector>

// An IP address pair, both directions together: a is the smaller address in
// byte order. IPv4 addresses use the first four bytes, the rest are zero.
struct conv_key {
    uint8_t version; // 4 or 6
    std::array<uint8_t, 16> a, b;
    auto operator<=>(const conv_key &) const = default;
};
struct conv_count {
    uint64_t frames = 0, bytes = 0;
};

// The pair as words whose numeric order is the byte order of conv_key.
struct conv_v4 {
    uint64_t ab; // a in the high half
    bool operator==(const conv_v4 &) const = default;
};
struct conv_v6 {
    uint64_t w[4]; // a high, a low, b high, b low
    bool operator==(const conv_v6 &) const = default;
};
uint64_t conv_hash(const conv_v4 &k);
uint64_t conv_hash(const conv_v6 &k);

// A table of K to V, V having a frames count that is never 0 in a used slot.
// A key's home slot is given by the top bits of its hash, so the slots run
// in hash order (apart from probing's overflow into the next slots): a share
// of the hash range is a contiguous run of slots, which is how the merge
// splits the work without a pass to sort entries out. A table that holds one
// share only ignores the share's top bits (skip), all alike in it.
template <class K, class V> class conv_flat {
public:
    struct slot {
        K key;
        V val;
    };
    explicit conv_flat(unsigned skip = 0) : skip_(skip) {}
    conv_flat(const conv_flat &) = delete;
    conv_flat &operator=(const conv_flat &) = delete;
    ~conv_flat();
    // The value for k (h = conv_hash(k)), zeroed when new; std::bad_alloc
    // when a new one finds no memory to grow the table.
    V &at(const K &k, uint64_t h);
    // The same without throwing: nullptr when a new one finds no memory.
    V *find_or_add(const K &k, uint64_t h) noexcept;
    size_t size() const { return size_; }
    size_t capacity() const { return bits_ == 0 ? 0 : (size_t)1 << bits_; }
    const slot *slots() const { return slots_; }
    void clear();

private:
    bool grow() noexcept;
    slot *slots_ = nullptr; // calloc: pages are taken as they are touched
    unsigned skip_, bits_ = 0;
    size_t size_ = 0;
};

// One worker's conversations: written only by its worker.
class conv_table {
public:
    // Counts a frame of k's; false, counting nothing, when a new conversation
    // finds no memory (the packet callback never throws).
    bool add(const conv_key &k, uint64_t bytes) noexcept;
    size_t size() const { return v4.size() + v6.size(); }
    conv_flat<conv_v4, conv_count> v4;
    conv_flat<conv_v6, conv_count> v6;
};

// The conversations of all workers together. With the list, for_each walks
// them by frames, most first, and by key where frames are equal; workers
// lists the workers that saw the conversation, in ascending order (more than
// one: a conversation that the dispatch split).
struct conv_merged {
    uint64_t conversations = 0, on_several_workers = 0;
    bool out_of_memory = false; // the merge could not be made whole: its figures are short
    struct row {
        uint8_t version;
        uint64_t w[4]; // as conv_v6; an IPv4 pair has its addresses in the high halves
        conv_count total;
        int32_t first;   // the first worker that saw it
        int32_t several; // -1, or an index into its share's lists
    };
    struct share {
        std::vector<row> rows; // sorted
        std::vector<std::vector<int>> lists;
    };
    std::vector<share> shares; // only with the list
    void for_each(const std::function<void(const conv_key &, const conv_count &, const std::vector<int> &)> &fn) const;
};

// Merges n workers' tables; threads 0: as many as this process may use.
// Only after every worker has stopped writing its table.
conv_merged conv_merge(const conv_table *const *tables, int n, bool list, int threads = 0);

#endif
