// SPDX-License-Identifier: BSD-3-Clause
// The frame store: where the intake puts its frame copies. One ring of frame
// bytes per capture thread and worker, in place of a heap block per frame:
// a block allocated on the capture thread and freed on a worker makes the
// allocator pass pages between threads, and with many workers that costs the
// capture thread more than the copy itself.
//
// A ring has one writer, its capture thread, and one releaser, its worker, which takes that thread's frames in the order they
// were stored (one queue, first in first out) and so releases them in order:
// releasing a block frees everything stored before it. A frame that does not
// fit (a full ring, an oversize frame, no ring) gets a heap block through
// pio_frame_alloc as before; the address sanitizer build uses heap blocks of
// exactly the frame's length throughout, so that a read past a frame's end is
// still caught.
#include <stdlib.h>

#include "pio_capture.h"

#ifdef PIO_FRAME_STORE
constinit long pio_frame_store_bytes = 256L << 10;
#else
constinit long pio_frame_store_bytes = 0;
#endif

namespace {

// A block: the end of the block (a position, see below) in 8 bytes and 8
// bytes of padding, then the frame, rounded up to 16 bytes: a frame's bytes
// start on a 16-byte boundary, as a heap block's do, for hosts that read them
// with vector loads.
constexpr size_t BLOCK_HDR = 16;
constexpr size_t block_len(size_t frame_len) { return (BLOCK_HDR + frame_len + 15) & ~(size_t)15; }

// Positions count bytes stored since the ring was made; a position's place
// in the ring is position % size (size a power of two). Nothing wraps in 64
// bits. Three cache lines, one per writer: what is set once, what the
// capture thread writes at every frame, and what the worker writes at every
// release; the worker never reads the capture thread's line, nor the frames'
// bytes to release them, so a callback that does not look at a frame leaves
// its lines where they were written.
struct alignas(64) frame_ring_t {
    // Set by the capture thread when it makes the ring, before any of the
    // ring's frames is handed to the worker (the queue's lock orders them).
    unsigned char *base = nullptr;
    uint64_t size = 0;
    bool unavailable = false;
    // The capture thread's alone.
    alignas(64) uint64_t head = 0; // next free position
    // The capture thread's last look at tail: it loads tail afresh only when
    // this one says the ring is full.
    uint64_t tail_seen = 0;
    // Everything before this position is free again. Written only by the
    // worker (release-stored after it is done with a frame); the capture
    // thread's acquire-load pairs with it before it writes over those bytes.
    alignas(64) std::atomic<uint64_t> tail{0};
};
static_assert(sizeof(frame_ring_t) == 192);

// A row per capture thread. Rings are made at first use: the memory a row
// takes follows the workers its thread feeds.
frame_ring_t frame_rings[PIO_MAX_CAPTURES][PIO_MAX_WORKERS];

frame_ring_t *ring_of(unsigned char cap, unsigned int t)
{
    return cap < (unsigned)PIO_MAX_CAPTURES && t < (unsigned)PIO_MAX_WORKERS ? &frame_rings[cap][t] : nullptr;
}

bool in_ring(const frame_ring_t *r, const void *frame)
{
    const auto *p = static_cast<const unsigned char *>(frame);
    return r != nullptr && r->base != nullptr && p > r->base && p < r->base + r->size;
}

void *ring_get(frame_ring_t *r, size_t len)
{
    if (r->base == nullptr) {
        if (r->unavailable || pio_frame_store_bytes < (long)block_len(PIO_SNAPLEN))
            return nullptr;
        // A power of two, so that a position's place is a mask away.
        r->size = (uint64_t)1 << (63 - __builtin_clzll((unsigned long long)pio_frame_store_bytes));
        r->base = static_cast<unsigned char *>(aligned_alloc(64, r->size));
        if (r->base == nullptr) {
            r->unavailable = true;
            return nullptr;
        }
    }
    const uint64_t need = block_len(len);
    const uint64_t at = r->head & (r->size - 1);
    // A block never straddles the ring's end: the rest of the lap is skipped.
    const uint64_t skip = at + need > r->size ? r->size - at : 0;
    if (r->head + skip + need - r->tail_seen > r->size) {
        r->tail_seen = r->tail.load(std::memory_order_acquire);
        if (r->head + skip + need - r->tail_seen > r->size)
            return nullptr;
    }
    r->head += skip;
    unsigned char *block = r->base + (r->head & (r->size - 1));
    r->head += need;
    *reinterpret_cast<uint64_t *>(block) = r->head;
    return block + BLOCK_HDR;
}

uint64_t block_end(const void *frame)
{
    return *reinterpret_cast<const uint64_t *>(static_cast<const unsigned char *>(frame) - BLOCK_HDR);
}

} // namespace

void *pio_frame_get(unsigned char cap, unsigned int t, size_t len)
{
    frame_ring_t *r = ring_of(cap, t);
    void *frame = r != nullptr && pio_frame_store_bytes > 0 ? ring_get(r, len) : nullptr;
    return frame != nullptr ? frame : pio_frame_alloc(len);
}

void *pio_frame_get_replay(unsigned char cap, unsigned int t, size_t len)
{
    frame_ring_t *r = ring_of(cap, t);
    if (r == nullptr || pio_frame_store_bytes <= 0)
        return pio_frame_alloc(len);
    void *frame = ring_get(r, len);
    if (frame != nullptr)
        return frame;
    // A ring that exists and has no room holds frames its worker has still
    // to release: the caller waits for them rather than copy to the heap.
    return r->base != nullptr ? nullptr : pio_frame_alloc(len);
}

bool pio_frame_store_half_full(unsigned char cap, unsigned int t)
{
    const frame_ring_t *r = ring_of(cap, t);
    // Relaxed: a stale tail only makes the ring look fuller than it is.
    return r != nullptr && r->base != nullptr && (r->head - r->tail.load(std::memory_order_relaxed)) * 2 >= r->size;
}

void pio_frame_release(unsigned char cap, unsigned int t, void *frame, size_t len)
{
    frame_ring_t *r = ring_of(cap, t);
    if (!in_ring(r, frame)) {
        pio_frame_free(frame);
        return;
    }
    // The worker's frames come in the order they were stored, so this block
    // starts at tail, or at the start of the next lap where the capture
    // thread skipped the end of the ring: the first position at or after
    // tail whose place is the block's. Only this thread writes tail.
    const uint64_t mask = r->size - 1;
    const uint64_t tail = r->tail.load(std::memory_order_relaxed);
    const uint64_t place = (uint64_t)(static_cast<unsigned char *>(frame) - BLOCK_HDR - r->base);
    const uint64_t start = tail + ((place - (tail & mask)) & mask);
    r->tail.store(start + block_len(len), std::memory_order_release);
}

void pio_frame_unget(unsigned char cap, unsigned int t, void *frame, size_t len)
{
    frame_ring_t *r = ring_of(cap, t);
    if (!in_ring(r, frame)) {
        pio_frame_free(frame);
        return;
    }
    // Only the newest frames of a ring are ever given back, by the thread
    // that stored them: the ring's head moves back over them.
    const uint64_t start = block_end(frame) - block_len(len);
    if (start < r->head)
        r->head = start;
}
