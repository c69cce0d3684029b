/* Records the host shares with the back end beyond packet_io.h: the argument
 * record of raw transmission and the time-stamp levels. */
#ifndef PACKET_IO_INTERNAL_H
#define PACKET_IO_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Argument of dl_io_raw_pkt_send. Only the first 14 bytes of dev_name are
 * read: that is all a packet-socket address holds. */
typedef struct {
    union {
        char dev_name[128];
        uint32_t port_id;
        void *sendpath;
    };
} send_raw_args_t;

typedef enum {
    TS_LEVEL_LIB = 0,
    TS_LEVEL_WORK = 1,
    TS_LEVEL_IP_ENTRY = 2,
    TS_LEVEL_BEFORE_PLUG = 3,
    TS_LEVEL_AFTER_PLUG = 4,
    __TS_LEVEL_MAX = 5,
} timestamp_level;

#ifdef __cplusplus
}
static_assert(sizeof(send_raw_args_t) == 128);
#endif

#endif
