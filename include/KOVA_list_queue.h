/* The host's list queue: a bounded FIFO of fixed-size elements copied by value.
 * Not thread-safe by itself: callers serialise access. */
#ifndef KOVA_LIST_QUEUE_H
#define KOVA_LIST_QUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *KOVA_lqueue_head;

typedef enum {
    KOVA_QUEUE_RET_OK = 0,
    KOVA_QUEUE_RET_COMMON_ERR = -1,
    KOVA_QUEUE_RET_ARG_ERR = -2,
    KOVA_QUEUE_RET_NUM_FULL = -3,
    KOVA_QUEUE_RET_MEM_FULL = -4,
    KOVA_QUEUE_RET_QEMPTY = -5,
    KOVA_QUEUE_RET_LEN_ERR = -6,
    KOVA_QUEUE_RET_CANT_GET_LOCK = -7,
    KOVA_QUEUE_RET_GET_LOCK_TMOUT = -8,
} KOVA_queue_errno_t;

/* flags: 0 (reserved). max_elem: capacity in elements. The element size is
 * fixed by the first append. NULL when max_elem < 1 or out of memory. */
KOVA_lqueue_head KOVA_lqueue_create(int flags, long max_elem);
/* Copies len bytes to the tail. 0, NUM_FULL, LEN_ERR or ARG_ERR. */
int KOVA_lqueue_join_tail(KOVA_lqueue_head head, const void *data, int len);
/* Number of elements, or ARG_ERR for a NULL handle. */
long KOVA_lqueue_get_count(KOVA_lqueue_head head);
/* Moves the head element into data; *len holds the buffer size and gets the
 * element size. 0, QEMPTY, LEN_ERR (buffer too small) or ARG_ERR. */
int KOVA_lqueue_get_head(KOVA_lqueue_head head, void *data, long *len);
void KOVA_lqueue_destroy(KOVA_lqueue_head head);

#ifdef __cplusplus
}
#endif

#endif
