/* The host's packet record and runtime-log variables. */
#ifndef STREAM_INTERNAL_H
#define STREAM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "stream_inc/stream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One captured frame as the host sees it. 64 bytes on LP64. */
typedef struct {
    uint32_t magic_num;            /* 0xf1e2d3c4 for a frame from the back end */
    int offset_to_raw_pkt_hdr;     /* carries no meaning */
    addr_type_t low_layer_type;    /* the capture level */
    int __lib_raw_pkt_len;         /* captured length */
    int raw_pkt_len;               /* captured length */
    uint32_t hd_hash;              /* 0 */
    const void *__lib_raw_pkt_data;
    const void *raw_pkt_data;
    struct timeval raw_pkt_ts;     /* capture time stamp */
    const void *io_lib_pkt_reference;
} raw_pkt_t;

#define RAW_PKT_MAGIC_NUM 0xf1e2d3c4u

/* Runtime log of the host: handle and threshold. */
extern void *g_vorn_log_handle;
extern int g_vorn_log_level;

#ifdef __cplusplus
}
static_assert(sizeof(raw_pkt_t) == 64, "raw_pkt_t is 64 bytes");
static_assert(offsetof(raw_pkt_t, low_layer_type) == 8);
static_assert(offsetof(raw_pkt_t, __lib_raw_pkt_len) == 12);
static_assert(offsetof(raw_pkt_t, raw_pkt_len) == 16);
static_assert(offsetof(raw_pkt_t, hd_hash) == 20);
static_assert(offsetof(raw_pkt_t, __lib_raw_pkt_data) == 24);
static_assert(offsetof(raw_pkt_t, raw_pkt_data) == 32);
static_assert(offsetof(raw_pkt_t, raw_pkt_ts) == 40);
static_assert(offsetof(raw_pkt_t, io_lib_pkt_reference) == 56);
#endif

#endif
