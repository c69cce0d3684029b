// SPDX-License-Identifier: BSD-3-Clause
// Bounded FIFO of fixed-size elements, copied by value: a ring buffer. Not
// locked: the caller serialises every call on one queue.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "KOVA_list_queue.h"

#define KOVA_API extern "C" __attribute__((visibility("default")))

namespace {

// Everything one append or take touches lies on one cache line of its own:
// the producer and the consumer of a queue run on different CPUs and pass
// this line back and forth at every element; a neighbouring queue (the next
// worker's) must not share it.
struct alignas(64) lqueue {
    long capacity;
    long count = 0;
    long head = 0;    // index of the oldest element
    long tail = 0;    // index of the next free slot
    int elem_len = 0; // fixed by the first append
    unsigned char *ring = nullptr;
};
static_assert(sizeof(lqueue) == 64);

// The back end's queue elements are 72 bytes: a copy of constant size is a
// handful of moves instead of a call.
constexpr int HOT_ELEM_LEN = 72;

inline void copy_elem(void *dst, const void *src, int len)
{
    if (len == HOT_ELEM_LEN)
        memcpy(dst, src, HOT_ELEM_LEN);
    else
        memcpy(dst, src, (size_t)len);
}

} // namespace

KOVA_API KOVA_lqueue_head KOVA_lqueue_create(int /*flags*/, long max_elem)
{
    if (max_elem < 1)
        return nullptr;
    auto *q = new (std::nothrow) lqueue{};
    if (q == nullptr)
        return nullptr;
    q->capacity = max_elem;
    return q;
}

KOVA_API void KOVA_lqueue_destroy(KOVA_lqueue_head head)
{
    auto *q = static_cast<lqueue *>(head);
    if (q == nullptr)
        return;
    free(q->ring);
    delete q;
}

KOVA_API int KOVA_lqueue_join_tail(KOVA_lqueue_head head, const void *data, int len)
{
    auto *q = static_cast<lqueue *>(head);
    if (q == nullptr || data == nullptr || len <= 0)
        return KOVA_QUEUE_RET_ARG_ERR;
    if (q->ring == nullptr) {
        // The ring is reserved on first use; its pages become resident only
        // as far as the queue actually fills.
        // Plain malloc: a page-aligned ring measured markedly slower here.
        q->ring = static_cast<unsigned char *>(malloc((size_t)q->capacity * (size_t)len));
        if (q->ring == nullptr)
            return KOVA_QUEUE_RET_MEM_FULL;
        q->elem_len = len;
    }
    if (len != q->elem_len)
        return KOVA_QUEUE_RET_LEN_ERR;
    if (q->count == q->capacity)
        return KOVA_QUEUE_RET_NUM_FULL;
    copy_elem(q->ring + q->tail * len, data, len);
    if (++q->tail == q->capacity)
        q->tail = 0;
    q->count++;
    return KOVA_QUEUE_RET_OK;
}

KOVA_API long KOVA_lqueue_get_count(KOVA_lqueue_head head)
{
    auto *q = static_cast<lqueue *>(head);
    if (q == nullptr)
        return KOVA_QUEUE_RET_ARG_ERR;
    return q->count;
}

KOVA_API int KOVA_lqueue_get_head(KOVA_lqueue_head head, void *data, long *len)
{
    auto *q = static_cast<lqueue *>(head);
    if (q == nullptr || data == nullptr || len == nullptr)
        return KOVA_QUEUE_RET_ARG_ERR;
    if (q->count == 0)
        return KOVA_QUEUE_RET_QEMPTY;
    if (*len < q->elem_len)
        return KOVA_QUEUE_RET_LEN_ERR;
    copy_elem(data, q->ring + q->head * q->elem_len, q->elem_len);
    *len = q->elem_len;
    if (++q->head == q->capacity)
        q->head = 0;
    q->count--;
    return KOVA_QUEUE_RET_OK;
}
