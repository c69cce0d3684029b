// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file stream_internal.h
 * @brief The packet record that the packet callback receives, and the
 * host's runtime-log variables that the back end reads.
 */
#ifndef STREAM_INTERNAL_H
#define STREAM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "stream_inc/stream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief One captured frame as the host sees it (64 bytes on LP64).
 *
 * Filled by the back end on the capture thread and handed to the packet
 * callback on a worker. The record and the frame copy it points to belong to
 * the back end and are valid only during the callback. The three data
 * pointers point to the same copy of the captured bytes, which starts on a
 * 16-byte boundary, in the back end's frame store or a heap block.
 */
typedef struct {
    uint32_t magic_num;            /**< ::RAW_PKT_MAGIC_NUM */
    int offset_to_raw_pkt_hdr;     /**< not set; carries no meaning */
    addr_type_t low_layer_type;    /**< the capture level setting (dl_io_set_cap_level()) */
    int __lib_raw_pkt_len;         /**< captured length in bytes */
    int raw_pkt_len;               /**< captured length in bytes (the wire length is not kept) */
    uint32_t hd_hash;              /**< 0 */
    const void *__lib_raw_pkt_data; /**< the frame, from its Ethernet header */
    const void *raw_pkt_data;      /**< the frame, from its Ethernet header */
    struct timeval raw_pkt_ts;     /**< capture time stamp as libpcap gives it (from the file in a replay) */
    const void *io_lib_pkt_reference; /**< the frame, from its Ethernet header */
} raw_pkt_t;

/** raw_pkt_t::magic_num of every frame from the back end. */
#define RAW_PKT_MAGIC_NUM 0xf1e2d3c4u

/** The host's runtime-log handle, passed to KOVA_handle_runtime_log() when
 *  segmentation reports a failure. Defined by the host; read, never
 *  written, by the back end. */
extern void *g_vorn_log_handle;
/** The host's log threshold: segmentation logs its failures (level 30)
 *  only when this is 30 or less. Defined by the host. */
extern int g_vorn_log_level;

#ifdef __cplusplus
}
static_assert(sizeof(raw_pkt_t) == 64, "raw_pkt_t is 64 bytes");
static_assert(offsetof(raw_pkt_t, low_layer_type) == 8, "raw_pkt_t::low_layer_type at offset 8");
static_assert(offsetof(raw_pkt_t, __lib_raw_pkt_len) == 12, "raw_pkt_t::__lib_raw_pkt_len at offset 12");
static_assert(offsetof(raw_pkt_t, raw_pkt_len) == 16, "raw_pkt_t::raw_pkt_len at offset 16");
static_assert(offsetof(raw_pkt_t, hd_hash) == 20, "raw_pkt_t::hd_hash at offset 20");
static_assert(offsetof(raw_pkt_t, __lib_raw_pkt_data) == 24, "raw_pkt_t::__lib_raw_pkt_data at offset 24");
static_assert(offsetof(raw_pkt_t, raw_pkt_data) == 32, "raw_pkt_t::raw_pkt_data at offset 32");
static_assert(offsetof(raw_pkt_t, raw_pkt_ts) == 40, "raw_pkt_t::raw_pkt_ts at offset 40");
static_assert(offsetof(raw_pkt_t, io_lib_pkt_reference) == 56, "raw_pkt_t::io_lib_pkt_reference at offset 56");
#endif

#endif
