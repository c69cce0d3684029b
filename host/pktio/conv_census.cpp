// SPDX-License-Identifier: BSD-3-Clause
#include "conv_census.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Counts frames and bytes per conversation in open-addressing hash tables, one set per worker,
// then merges them into totals that also name the workers involved. conv_table::add packs a key
// into words, hashes it through mix and bumps the slot find_or_add returns. conv_merge cuts the
// hash range into shares by the top bits, lets threads total and sort each share, and
// conv_merged::for_each joins the sorted shares into one sequence. Throughout, a slot whose frames
// is 0 is free, so whoever gets a new slot must make frames non-zero before the table is used
// again.
uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// On a little-endian host the swap makes the first byte the most significant, so comparing the
// words as numbers orders keys by their bytes. memcpy allows p to be unaligned.
uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

void store_be64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// A conversation as the merge holds it.
struct merged_val {
    uint64_t frames, bytes;
    // first is the index of the first worker that saw the conversation. several is -1 while that
    // is the only one, otherwise an index into the share's lists.
    int32_t first, several;
};

// The slots of share p of 2^share_bits: those whose home lies in the share's
// run of slots, and those that probing pushed past its end (up to the first
// free slot). fn gets each used slot of the share with its hash.
template <class K, class V, class F>
void scan_share(const conv_flat<K, V> &t, uint64_t p, unsigned share_bits, F &&fn)
{
    const size_t cap = t.capacity();
    if (cap == 0)
        return;
    const size_t mask = cap - 1;
    // Works only for tables whose home slot is the top bits of the hash. With 1024 slots and 8
    // share bits, share 3 covers slots 12 to 15. With 16 slots, share 20 gets start and end 1, an
    // empty run, and the scan begins directly with the slots past it.
    const size_t start = (size_t)((p * cap) >> share_bits), end = (size_t)(((p + 1) * cap) >> share_bits);
    const auto *slots = t.slots();
    for (size_t step = 0; step < cap; step++) {
        const auto &s = slots[(start + step) & mask];
        if (s.val.frames == 0) {
            // Inside the run a free slot is merely a gap. Past its end it stops the scan, because
            // probing never steps over a free slot and entries are not removed one by one.
            if (step >= end - start)
                break;
            continue;
        }
        const uint64_t h = conv_hash(s.key);
        // Drops entries of neighbouring shares that probing mixed in. Zero share bits are tested
        // first, since shifting a 64-bit value by 64 is undefined.
        if (share_bits == 0 || h >> (64 - share_bits) == p)
            fn(s, h);
    }
}

// Adds the share's slots of every worker's table to m; a conversation seen
// by a second worker gets a list of its workers.
template <class K>
void merge_share(const conv_flat<K, conv_count> *const *tables, int n, uint64_t p, unsigned share_bits,
                 conv_flat<K, merged_val> &m, std::vector<std::vector<int>> &lists)
{
    for (int t = 0; t < n; t++)
        scan_share(*tables[t], p, share_bits, [&](const auto &s, uint64_t h) {
            merged_val &v = m.at(s.key, h);
            // A worker's table holds a conversation once, so finding it here already means another
            // worker saw it too. For workers 0, 2 and 3, first stays 0 and the list grows from {0}
            // to {0, 2, 3}.
            if (v.frames == 0) {
                v.first = t, v.several = -1;
            } else {
                if (v.several < 0) {
                    v.several = (int32_t)lists.size();
                    lists.push_back({v.first});
                }
                lists[(size_t)v.several].push_back(t);
            }
            v.frames += s.val.frames;
            v.bytes += s.val.bytes;
        });
}

conv_merged::row make_row(const conv_v4 &k, const merged_val &v)
{
    // Each IPv4 address goes to the top half of its word, so store_be64 later puts it in the first
    // four bytes. An ab of 0x1111111122222222 gives 0x1111111100000000 and 0x2222222200000000.
    return {4, {k.ab & 0xffffffff00000000ull, 0, k.ab << 32, 0}, {v.frames, v.bytes}, v.first, v.several};
}

conv_merged::row make_row(const conv_v6 &k, const merged_val &v)
{
    return {6, {k.w[0], k.w[1], k.w[2], k.w[3]}, {v.frames, v.bytes}, v.first, v.several};
}

// Most frames first; equal frames by key, as conv_key orders them.
bool row_before(const conv_merged::row &x, const conv_merged::row &y)
{
    if (x.total.frames != y.total.frames)
        return x.total.frames > y.total.frames;
    if (x.version != y.version)
        return x.version < y.version;
    return std::lexicographical_compare(x.w, x.w + 4, y.w, y.w + 4);
}

template <class K> void take_rows(const conv_flat<K, merged_val> &m, std::vector<conv_merged::row> &rows)
{
    for (size_t i = 0; i < m.capacity(); i++)
        if (m.slots()[i].val.frames != 0)
            rows.push_back(make_row(m.slots()[i].key, m.slots()[i].val));
}

int usable_threads()
{
    // Counts the CPUs this thread may run on, not those in the machine; if the mask cannot be
    // read, one thread does the merge.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

} // namespace

uint64_t conv_hash(const conv_v4 &k) { return mix(k.ab); }

uint64_t conv_hash(const conv_v6 &k)
{
    uint64_t h = mix(k.w[0]);
    // Mixing after each word makes the result depend on word order, so swapping the two addresses
    // changes the hash input sequence.
    for (int i = 1; i < 4; i++)
        h = mix(h ^ k.w[i]);
    return h;
}

template <class K, class V> conv_flat<K, V>::~conv_flat() { free(slots_); }

template <class K, class V> void conv_flat<K, V>::clear()
{
    // skip_ is kept, so the emptied table can serve the next share.
    free(slots_);
    slots_ = nullptr, bits_ = 0, size_ = 0;
}

// h must be conv_hash(k), because grow places entries by recomputing it. A null return means the
// key is new and there is no memory for it. A table of 16 slots grows on the call that finds 11
// entries in it, even if k is one of them.
template <class K, class V> V *conv_flat<K, V>::find_or_add(const K &k, uint64_t h) noexcept
{
    // At most 70% full: linear probing stays short. A table that cannot
    // grow still finds the conversations it holds.
    const bool room = (size_ + 1) * 10 <= capacity() * 7 || grow();
    if (capacity() == 0)
        return nullptr;
    const size_t mask = capacity() - 1;
    // skip_ discards the top bits that all keys of a share have in common, which would otherwise
    // crowd them into one stretch. With skip_ 8 and 16 slots, the home is bits 55 to 52 of the
    // hash. The loop needs no bound because the load limit always leaves a free slot.
    for (size_t i = (size_t)((h << skip_) >> (64 - bits_));; i = (i + 1) & mask) {
        slot &s = slots_[i];
        if (s.val.frames == 0) { // the caller makes frames non-zero
            if (!room)
                return nullptr;
            s.key = k;
            size_++;
            return &s.val;
        }
        if (s.key == k)
            return &s.val;
    }
}

template <class K, class V> V &conv_flat<K, V>::at(const K &k, uint64_t h)
{
    if (V *v = find_or_add(k, h))
        return *v;
    throw std::bad_alloc();
}

template <class K, class V> bool conv_flat<K, V>::grow() noexcept
{
    const unsigned bits = bits_ == 0 ? 4 : bits_ + 1;
    // calloc's zeroed memory is a table of free slots. If it fails, the old table is untouched and
    // still usable.
    auto *fresh = static_cast<slot *>(calloc((size_t)1 << bits, sizeof(slot)));
    if (fresh == nullptr)
        return false;
    const size_t mask = ((size_t)1 << bits) - 1;
    for (size_t j = 0; j < capacity(); j++) {
        if (slots_[j].val.frames == 0)
            continue;
        // Must be the same home formula as in find_or_add, or entries would no longer be found
        // after growing. Keys are already distinct, so no comparison is needed.
        size_t i = (size_t)((conv_hash(slots_[j].key) << skip_) >> (64 - bits));
        while (fresh[i].val.frames != 0)
            i = (i + 1) & mask;
        fresh[i] = slots_[j];
    }
    free(slots_);
    slots_ = fresh, bits_ = bits;
    return true;
}

template class conv_flat<conv_v4, conv_count>;
template class conv_flat<conv_v6, conv_count>;
template class conv_flat<conv_v4, merged_val>;
template class conv_flat<conv_v6, merged_val>;

bool conv_table::add(const conv_key &k, uint64_t bytes) noexcept
{
    conv_count *c;
    if (k.version == 4) {
        // Packs the first four bytes of a into the high half and those of b into the low half. The
        // pair is taken in the order given: a and b swapped make a separate entry.
        const conv_v4 x{(load_be64(k.a.data()) & 0xffffffff00000000ull) | load_be64(k.b.data()) >> 32};
        c = v4.find_or_add(x, conv_hash(x));
    } else {
        const conv_v6 x{{load_be64(k.a.data()), load_be64(k.a.data() + 8), load_be64(k.b.data()),
                         load_be64(k.b.data() + 8)}};
        c = v6.find_or_add(x, conv_hash(x));
    }
    if (c == nullptr)
        return false;
    // This increment is also what marks a new slot as used.
    c->frames++;
    c->bytes += bytes;
    return true;
}

conv_merged conv_merge(const conv_table *const *tables, int n, bool list, int threads)
{
    size_t slots = 0;
    std::vector<const conv_flat<conv_v4, conv_count> *> t4;
    std::vector<const conv_flat<conv_v6, conv_count> *> t6;
    for (int t = 0; t < n; t++) {
        slots += tables[t]->v4.capacity() + tables[t]->v6.capacity();
        t4.push_back(&tables[t]->v4);
        t6.push_back(&tables[t]->v6);
    }
    // Small runs in one share on this thread; large ones in 256 shares
    // (each one's table stays in cache) over the threads.
    const unsigned share_bits = slots < (1u << 16) ? 0 : 8;
    const uint64_t nshares = (uint64_t)1 << share_bits;
    if (threads <= 0)
        threads = usable_threads();
    // A run with a single share therefore stays on the calling thread, whatever count was asked
    // for.
    threads = (int)std::min<uint64_t>((uint64_t)threads, nshares);

    conv_merged out;
    // Sized before the threads start, so each can fill the element of its own share without a
    // lock.
    if (list)
        out.shares.resize(nshares);
    std::atomic<uint64_t> next{0}, convs{0}, several{0};
    std::atomic<bool> short_of_memory{false};
    auto shares = [&] {
        conv_flat<conv_v4, merged_val> m4(share_bits);
        conv_flat<conv_v6, merged_val> m6(share_bits);
        // fetch_add gives each share number to one thread. Relaxed order is enough, as the results
        // are read after the joins.
        for (uint64_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < nshares;) {
            // One list set serves both address families: the IPv6 pass continues the indices of
            // the IPv4 pass, and its size is the number of conversations seen by several workers.
            std::vector<std::vector<int>> lists;
            merge_share(t4.data(), n, p, share_bits, m4, lists);
            merge_share(t6.data(), n, p, share_bits, m6, lists);
            // A conversation's hash puts it in exactly one share, so the sums count none twice.
            convs.fetch_add(m4.size() + m6.size(), std::memory_order_relaxed);
            several.fetch_add(lists.size(), std::memory_order_relaxed);
            if (list) {
                conv_merged::share &sh = out.shares[p];
                sh.rows.reserve(m4.size() + m6.size());
                take_rows(m4, sh.rows);
                take_rows(m6, sh.rows);
                std::sort(sh.rows.begin(), sh.rows.end(), row_before);
                sh.lists = std::move(lists);
            }
            m4.clear();
            m6.clear();
        }
    };
    // Out of memory on a thread of the merge: the shares it had not done
    // are left out, and the result says so.
    auto work = [&] {
        try {
            shares();
        } catch (const std::bad_alloc &) {
            // Caught here because an exception leaving a thread's function would end the process.
            short_of_memory.store(true);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; i++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // the threads that started do the rest
        }
    }
    work();
    for (auto &th : pool)
        th.join();
    out.conversations = convs.load();
    out.on_several_workers = several.load();
    out.out_of_memory = short_of_memory.load();
    return out;
}

// Needs a result built with list set; otherwise there are no shares and fn is not called. The key
// and the one-worker list are reused between calls, so fn must copy what it wants to keep.
void conv_merged::for_each(
    const std::function<void(const conv_key &, const conv_count &, const std::vector<int> &)> &fn) const
{
    // The shares' sorted runs merged through a heap of their heads.
    std::vector<std::pair<size_t, size_t>> heads; // (share, position)
    auto later = [&](const std::pair<size_t, size_t> &x, const std::pair<size_t, size_t> &y) {
        // The arguments are swapped because the standard heap keeps its greatest element on top,
        // and here that must be the row that comes first.
        return row_before(shares[y.first].rows[y.second], shares[x.first].rows[x.second]);
    };
    for (size_t s = 0; s < shares.size(); s++)
        if (!shares[s].rows.empty())
            heads.emplace_back(s, 0);
    std::make_heap(heads.begin(), heads.end(), later);
    std::vector<int> one(1);
    conv_key k{};
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        // s and i refer into the heap's last element, so advancing i below moves that share's head
        // in place before it is pushed back.
        auto &[s, i] = heads.back();
        const row &r = shares[s].rows[i];
        k.version = r.version;
        store_be64(k.a.data(), r.w[0]);
        store_be64(k.a.data() + 8, r.w[1]);
        store_be64(k.b.data(), r.w[2]);
        store_be64(k.b.data() + 8, r.w[3]);
        one[0] = r.first;
        fn(k, r.total, r.several < 0 ? one : shares[s].lists[(size_t)r.several]);
        if (++i < shares[s].rows.size())
            std::push_heap(heads.begin(), heads.end(), later);
        else
            heads.pop_back();
    }
}
