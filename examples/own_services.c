/* SPDX-License-Identifier: BSD-3-Clause */
/* own_services.c: every host service and host variable that the back end
 * takes from its host, written out small, for a host that brings its own
 * instead of the reference kit:
 *     cc count_replay.c own_services.c $(pkg-config --cflags --libs packet_io_pcap)
 * The back end calls the queue functions with the worker's mutex held, so the
 * queue needs no lock of its own. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KOVA_list_queue.h"
#include "KOVA_runtime_log.h"
#include "net/kova_net.h"
#include "packet_io_services.h"

void *g_vorn_log_handle = NULL;
int g_vorn_log_level = 30;  /* segmentation failures (level 30) are written */
int g_PollingFunNum = 0;    /* block in the capture loop, no idle calls */
int g_use_KOVA_sleep_sw = 0;

/* The list queue: a ring of fixed-size elements, storage taken on first use. */
struct ring {
    long capacity, count, head;
    int elem_len;
    unsigned char *slots;
};

KOVA_lqueue_head KOVA_lqueue_create(int flags, long max_elem)
{
    (void)flags;
    struct ring *q = max_elem > 0 ? calloc(1, sizeof *q) : NULL;
    if (q != NULL)
        q->capacity = max_elem;
    return q;
}

int KOVA_lqueue_join_tail(KOVA_lqueue_head head, const void *data, int len)
{
    struct ring *q = head;
    if (q->slots == NULL && (q->slots = malloc((size_t)q->capacity * (size_t)len)) == NULL)
        return KOVA_QUEUE_RET_MEM_FULL;
    if (q->elem_len == 0)
        q->elem_len = len;
    if (len != q->elem_len)
        return KOVA_QUEUE_RET_LEN_ERR;
    if (q->count == q->capacity)
        return KOVA_QUEUE_RET_NUM_FULL;
    memcpy(q->slots + ((q->head + q->count) % q->capacity) * len, data, (size_t)len);
    q->count++;
    return KOVA_QUEUE_RET_OK;
}

long KOVA_lqueue_get_count(KOVA_lqueue_head head) { return ((struct ring *)head)->count; }

int KOVA_lqueue_get_head(KOVA_lqueue_head head, void *data, long *len)
{
    struct ring *q = head;
    if (q->count == 0)
        return KOVA_QUEUE_RET_QEMPTY;
    memcpy(data, q->slots + q->head * q->elem_len, (size_t)q->elem_len);
    *len = q->elem_len;
    q->head = (q->head + 1) % q->capacity;
    q->count--;
    return KOVA_QUEUE_RET_OK;
}

void KOVA_sleep(void)
{
    struct timespec pause = {0, 2000};
    nanosleep(&pause, NULL);
}

/* Ethernet, through up to eight 802.1Q / 802.1ad tags, to IPv4 or IPv6. */
const void *KOVA_net_jump_to_layer(const void *frame, int from_layer, int to_layer)
{
    const uint8_t *p = frame;
    if (from_layer != ADDR_TYPE_MAC)
        return NULL;
    int off = 12;
    for (int tags = 0; tags <= 8; tags++, off += 4) {
        unsigned type = (unsigned)(p[off] << 8 | p[off + 1]);
        if (type == 0x8100 || type == 0x88a8)
            continue;
        if ((type == 0x0800 && to_layer == __ADDR_TYPE_IP_PAIR_V4) ||
            (type == 0x86dd && to_layer == __ADDR_TYPE_IP_PAIR_V6))
            return p + off + 2;
        return NULL;
    }
    return NULL;
}

int KOVA_handle_runtime_log(void *handle, int level, const char *module, const char *tag, const char *fmt, ...)
{
    (void)handle;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "[%d %s %s] ", level, module, tag);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

/* No binding: the workers run wherever the scheduler puts them. */
int bind_thread_to_cpuid(int cpu_id) { return cpu_id >= 0 ? 0 : -1; }
void timestamp_record_lib(const raw_pkt_t *pkt) { (void)pkt; }
void timestamp_record(int level, const raw_pkt_t *pkt, int thread_num) { (void)level, (void)pkt, (void)thread_num; }
void idle_polling_call(int thread_num) { (void)thread_num; }
void packet_io_clean_thread_context(int thread_num) { (void)thread_num; }

/* Addresses of a frame sent from inside the callback: those of the frame
 * being delivered, swapped when the frame goes back the other way. */
void net_common_build_send_mac(unsigned char *send_data, const void *cur_frame, int eth_carry_layer_addr_type,
                               int reverse, int topology_mode)
{
    (void)eth_carry_layer_addr_type, (void)topology_mode;
    const kova_ethernet_hdr *cur = cur_frame;
    kova_ethernet_hdr *out = (kova_ethernet_hdr *)send_data;
    uint8_t dst[KOVA_ETHER_ADDR_LEN], src[KOVA_ETHER_ADDR_LEN];
    memcpy(dst, reverse ? cur->ether_shost : cur->ether_dhost, sizeof dst);
    memcpy(src, reverse ? cur->ether_dhost : cur->ether_shost, sizeof src);
    memcpy(out->ether_dhost, dst, sizeof dst);
    memcpy(out->ether_shost, src, sizeof src);
}

/* Back out of the device it came in on: to its sender. */
void net_common_adjust_forward_mac(unsigned char *data, int topology_mode)
{
    (void)topology_mode;
    kova_ethernet_hdr cur;
    memcpy(&cur, data, sizeof cur);
    net_common_build_send_mac(data, &cur, ADDR_TYPE_MAC, 1, topology_mode);
}

/* RFC 1071 over the IPv4 header (protocol 0) or the TCP segment with its
 * pseudo-header (protocol 6); the checksum field counts as zero. */
int sendpacket_do_checksum(unsigned char *ip_hdr, int protocol, int len)
{
    unsigned char *start = protocol == 6 ? ip_hdr + (ip_hdr[0] & 0x0f) * 4 : ip_hdr;
    unsigned char *field = protocol == 6 ? start + 16 : ip_hdr + 10;
    if (protocol != 0 && protocol != 6)
        return -1;
    field[0] = field[1] = 0;
    uint32_t sum = protocol == 6 ? 6u + (uint32_t)len : 0;
    for (int i = 0; protocol == 6 && i < 8; i += 2) /* source and destination address */
        sum += (uint32_t)(ip_hdr[12 + i] << 8 | ip_hdr[13 + i]);
    for (int i = 0; i < len; i += 2)
        sum += (uint32_t)(start[i] << 8 | (i + 1 < len ? start[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    field[0] = (uint8_t)(~sum >> 8), field[1] = (uint8_t)~sum;
    return 0;
}
