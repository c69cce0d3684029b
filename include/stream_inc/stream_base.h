/* Base types of the host's stream framework. */
#ifndef STREAM_INC_STREAM_BASE_H
#define STREAM_INC_STREAM_BASE_H

typedef unsigned char UINT8;

/* Address types of the host. The values 4, 12 and 13 double as the capture
 * levels and as the layer numbers of the layer locator. */
typedef enum {
    __ADDR_TYPE_INIT = 0,
    ADDR_TYPE_MAC = 4,
    __ADDR_TYPE_IP_PAIR_V4 = 12,
    __ADDR_TYPE_IP_PAIR_V6 = 13,
} addr_type_t;

#endif
