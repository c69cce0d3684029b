// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file stream_base.h
 * @brief Base types of the host framework: ::UINT8 and the address types.
 */
#ifndef STREAM_INC_STREAM_BASE_H
#define STREAM_INC_STREAM_BASE_H

/** An unsigned byte. */
typedef unsigned char UINT8;

/** Address types of the host. The values 4, 12 and 13 double as the capture
 *  levels (::cap_level_t) and as the layer numbers of the layer locator
 *  (KOVA_net_jump_to_layer()). */
typedef enum {
    __ADDR_TYPE_INIT = 0,        /**< no type */
    ADDR_TYPE_MAC = 4,           /**< Ethernet */
    __ADDR_TYPE_IP_PAIR_V4 = 12, /**< IPv4 */
    __ADDR_TYPE_IP_PAIR_V6 = 13, /**< IPv6 */
} addr_type_t;

#endif
