// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file KOVA_list_queue.h
 * @brief The host's list queue: a bounded FIFO of fixed-size elements copied
 * by value, one per worker.
 *
 * The back end relies on no more than this: create returns a handle; an
 * append of 0 means the element was copied to the tail, anything else that it
 * was not (full); a count of 0 means empty; a take that returns a value that
 * is not negative removed the head element and copied it out. It always uses
 * 72-byte elements and calls a queue only with that worker's mutex held, so
 * a queue need not be thread-safe. The reference kit (libkova_support)
 * implements it as a ring buffer with the further details below.
 */
#ifndef KOVA_LIST_QUEUE_H
#define KOVA_LIST_QUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque handle of one queue. */
typedef void *KOVA_lqueue_head;

/** Results of the queue calls. */
typedef enum {
    KOVA_QUEUE_RET_OK = 0,              /**< done */
    KOVA_QUEUE_RET_COMMON_ERR = -1,     /**< other error */
    KOVA_QUEUE_RET_ARG_ERR = -2,        /**< bad argument (a NULL handle or pointer) */
    KOVA_QUEUE_RET_NUM_FULL = -3,       /**< the queue holds its capacity */
    KOVA_QUEUE_RET_MEM_FULL = -4,       /**< no memory for the queue's storage */
    KOVA_QUEUE_RET_QEMPTY = -5,         /**< nothing to take */
    KOVA_QUEUE_RET_LEN_ERR = -6,        /**< element length does not match */
    KOVA_QUEUE_RET_CANT_GET_LOCK = -7,  /**< lock not available */
    KOVA_QUEUE_RET_GET_LOCK_TMOUT = -8, /**< lock timed out */
} KOVA_queue_errno_t;

/**
 * @brief Creates a queue. Called by dl_io_init() on the host's thread, once
 * per worker, with the queue depth setting + 1.
 * @param flags    0 (reserved)
 * @param max_elem capacity in elements
 * @return the handle; NULL when @p max_elem is below 1 or memory is short
 *         (reference kit). The element size is fixed by the first append.
 */
KOVA_lqueue_head KOVA_lqueue_create(int flags, long max_elem);
/**
 * @brief Copies @p len bytes to the tail. Called on a capture thread (or the
 * host's thread during dl_io_init()), with the worker's mutex held.
 * @param head a queue
 * @param data the element
 * @param len  its length (72 from the back end)
 * @return 0 when appended; ::KOVA_QUEUE_RET_NUM_FULL, ::KOVA_QUEUE_RET_MEM_FULL,
 *         ::KOVA_QUEUE_RET_LEN_ERR or ::KOVA_QUEUE_RET_ARG_ERR otherwise
 */
int KOVA_lqueue_join_tail(KOVA_lqueue_head head, const void *data, int len);
/**
 * @brief The number of elements. Called by the worker with its mutex held.
 * @param head a queue
 * @return the count; ::KOVA_QUEUE_RET_ARG_ERR for a NULL handle
 */
long KOVA_lqueue_get_count(KOVA_lqueue_head head);
/**
 * @brief Moves the head element into @p data. Called by the worker with its
 * mutex held.
 * @param head a queue
 * @param data the buffer
 * @param len  in: the buffer's size (72 from the back end); out: the element size
 * @return 0 when taken; ::KOVA_QUEUE_RET_QEMPTY, ::KOVA_QUEUE_RET_LEN_ERR
 *         (buffer too small) or ::KOVA_QUEUE_RET_ARG_ERR otherwise
 */
int KOVA_lqueue_get_head(KOVA_lqueue_head head, void *data, long *len);
/**
 * @brief Releases a queue (reference kit only; the back end never destroys
 * its queues).
 * @param head a queue, or NULL
 */
void KOVA_lqueue_destroy(KOVA_lqueue_head head);

#ifdef __cplusplus
}
#endif

#endif
