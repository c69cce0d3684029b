/* Services that the host program provides to the packet-I/O back end. The
 * back end calls them; the host process defines them (the reference host's
 * are in host/services). */
#ifndef PACKET_IO_SERVICES_H
#define PACKET_IO_SERVICES_H

#include "stream_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host settings read by the back end. */
extern int g_PollingFunNum;     /* 0: blocking capture loop; otherwise pcap_dispatch (>0 non-blocking) */
extern int g_use_KOVA_sleep_sw; /* non-zero: replay waits with KOVA_sleep instead of usleep(1) */

/* Binds the calling thread to a CPU; a number beyond the CPUs the process
 * may use is folded onto them. 0 on success, -1 otherwise. */
int bind_thread_to_cpuid(int cpu_id);

/* Time stamps: the library stamp on the capture thread, the others on the
 * worker (level is a timestamp_level value). */
void timestamp_record_lib(const raw_pkt_t *pkt);
void timestamp_record(int level, const raw_pkt_t *pkt, int thread_num);

/* The host's idle work on a worker whose capture source had nothing. */
void idle_polling_call(int thread_num);
/* Releases the host's per-worker context before the worker stops. */
void packet_io_clean_thread_context(int thread_num);

/* Rewrites the Ethernet addresses of send_data for a frame sent from inside
 * the packet callback. cur_frame is the frame being delivered (its Ethernet
 * header), reverse is 1 when the frame goes against cur_frame's direction:
 *   reverse 0: destination and source are taken from cur_frame as they are;
 *   reverse 1: they are taken swapped (back towards cur_frame's sender).
 * A NULL cur_frame leaves send_data untouched. */
void net_common_build_send_mac(unsigned char *send_data, const void *cur_frame,
                               int eth_carry_layer_addr_type, int reverse, int topology_mode);
/* Rewrites the Ethernet addresses of a frame that goes back out of the device
 * it came in on (topology 4370): destination and source are swapped. */
void net_common_adjust_forward_mac(unsigned char *data, int topology_mode);

/* Recomputes a checksum in place (RFC 1071). ip_hdr is an IPv4 header;
 * protocol 6: the TCP checksum over len bytes from the TCP header on, with
 * the IPv4 pseudo-header; protocol 0: the IPv4 header checksum over len
 * bytes. 0 on success, -1 for another protocol. */
int sendpacket_do_checksum(unsigned char *ip_hdr, int protocol, int len);

#ifdef __cplusplus
}
#endif

#endif
