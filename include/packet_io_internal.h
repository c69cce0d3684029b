// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file packet_io_internal.h
 * @brief Records the host shares with the back end beyond packet_io.h: the
 * argument record of raw transmission and the time-stamp levels.
 */
#ifndef PACKET_IO_INTERNAL_H
#define PACKET_IO_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Argument record of dl_io_raw_pkt_send(), filled by the host. */
typedef struct {
    /** The members share one storage; only send_raw_args_t::dev_name is read. */
    union {
        /** The outgoing device, NUL-terminated. Only its first 14 bytes are
         *  read: that is all a packet-socket address holds. */
        char dev_name[128];
        uint32_t port_id; /**< not read */
        void *sendpath;   /**< not read */
    };
} send_raw_args_t;

/** Time-stamp levels: the first argument of timestamp_record(). The back end
 *  records ::TS_LEVEL_WORK itself and the library stamp through
 *  timestamp_record_lib(); the other levels are the host's own. */
typedef enum {
    TS_LEVEL_LIB = 0,         /**< captured (timestamp_record_lib()) */
    TS_LEVEL_WORK = 1,        /**< taken by a worker, just before the packet callback */
    TS_LEVEL_IP_ENTRY = 2,    /**< the host's own */
    TS_LEVEL_BEFORE_PLUG = 3, /**< the host's own */
    TS_LEVEL_AFTER_PLUG = 4,  /**< the host's own */
    __TS_LEVEL_MAX = 5,       /**< the number of levels */
} timestamp_level;

#ifdef __cplusplus
}
static_assert(sizeof(send_raw_args_t) == 128, "send_raw_args_t is 128 bytes");
#endif

#endif
