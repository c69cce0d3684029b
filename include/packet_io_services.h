// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file packet_io_services.h
 * @brief The host program's services and variables that the back end calls
 * and reads.
 *
 * The back end does not contain these: the host process defines every one
 * of them, and they are resolved from the process when the back end is
 * loaded (a host that loads it with dlopen() must export them, see
 * host-guide.md). The reference kit's definitions are in libkova_services.a
 * (pkg-config kova_host). Together with the support library's calls
 * (KOVA_list_queue.h, KOVA_runtime_log.h, KOVA_net_jump_to_layer()) and the
 * two log variables of stream_internal.h this is everything the back end
 * imports. It tests no result of these calls: a service that fails must do
 * so harmlessly.
 */
#ifndef PACKET_IO_SERVICES_H
#define PACKET_IO_SERVICES_H

#include "stream_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How the capture threads wait for frames, read at every pass of their loop:
 *  0, block and never send idle calls (a replay reads with pcap_loop(); live,
 *  the thread waits for its handle in poll(), waking every 50 ms on a quiet
 *  link to serve drop-figure requests, and reads with pcap_dispatch());
 *  greater than 0,
 *  non-blocking polling with pcap_dispatch(), and every pass that finds
 *  nothing makes each worker call idle_polling_call() once; less than 0,
 *  blocking pcap_dispatch() that returns after the 1 ms read timeout, with
 *  the same idle calls. Defined by the host. */
extern int g_PollingFunNum;
/** Non-zero: a replay that meets a full worker queue waits with KOVA_sleep()
 *  between attempts instead of usleep(1). Defined by the host. */
extern int g_use_KOVA_sleep_sw;

/**
 * @brief Binds the calling thread to a CPU.
 *
 * Called by each worker as it starts, on the worker, with its index + 1. The
 * result is not used. The reference kit folds a number beyond the CPUs the
 * process may use onto them.
 * @param cpu_id the CPU number wanted
 * @return 0 on success, -1 otherwise (reference kit)
 */
int bind_thread_to_cpuid(int cpu_id);

/**
 * @brief Records the library time stamp of a frame.
 *
 * Called once per captured frame on the capture thread, with the record just
 * filled (still on the capture thread's stack), before the frame is queued:
 * also for live frames that are then dropped on a full queue.
 * @param pkt the record; valid during the call only
 */
void timestamp_record_lib(const raw_pkt_t *pkt);
/**
 * @brief Records a time stamp of a frame on a worker.
 *
 * The back end calls it with ::TS_LEVEL_WORK on worker @p thread_num just
 * before the packet callback.
 * @param level      a ::timestamp_level value
 * @param pkt        the record the callback will receive
 * @param thread_num the worker's index
 */
void timestamp_record(int level, const raw_pkt_t *pkt, int thread_num);

/**
 * @brief The host's idle work, on worker @p thread_num.
 *
 * Called once per worker, on the worker, in order with its frames, each time
 * a live capture call found nothing (only when ::g_PollingFunNum is not 0).
 * @param thread_num the worker's index
 */
void idle_polling_call(int thread_num);
/**
 * @brief Releases the host's per-worker context before the worker stops.
 *
 * Called once on worker @p thread_num at the end of a replay, after its last
 * frame has been delivered.
 * @param thread_num the worker's index
 */
void packet_io_clean_thread_context(int thread_num);

/**
 * @brief Rewrites the Ethernet addresses of a frame that the host sends with
 * dl_io_low_level_send().
 *
 * Runs on the sending thread (a worker, inside its callback), once per send.
 * The reference kit: with @p reverse 0 destination and source are taken from
 * @p cur_frame as they are; with 1 they are taken swapped (back towards
 * @p cur_frame's sender); a NULL @p cur_frame leaves @p send_data untouched.
 * @param send_data  the frame to send; its 12 address bytes are rewritten in place
 * @param cur_frame  the Ethernet header of the frame the worker is delivering
 * @param eth_carry_layer_addr_type the value the host gave dl_io_low_level_send()
 * @param reverse    1 when the frame goes against @p cur_frame's direction, else 0
 * @param topology_mode the topology setting
 */
void net_common_build_send_mac(unsigned char *send_data, const void *cur_frame,
                               int eth_carry_layer_addr_type, int reverse, int topology_mode);
/**
 * @brief Rewrites the Ethernet addresses of a frame that goes back out of the
 * device it came in on (topology 4370).
 *
 * Runs on a worker, once per forwarded frame, before the send. The reference
 * kit swaps destination and source.
 * @param data          the frame (at least 14 bytes); rewritten in place
 * @param topology_mode 4370
 */
void net_common_adjust_forward_mac(unsigned char *data, int topology_mode);

/**
 * @brief Recomputes a checksum in place (RFC 1071 one's-complement sum).
 *
 * Called by segmentation on the sending thread, twice per segment: first the
 * TCP checksum, then the IPv4 header checksum.
 * @param ip_hdr   an IPv4 header, followed by its TCP header for protocol 6
 * @param protocol 6: the TCP checksum over @p len bytes from the TCP header
 *                 on, with the IPv4 pseudo-header; 0: the IPv4 header
 *                 checksum over @p len bytes
 * @param len      the length covered
 * @return 0 on success, -1 for another protocol (reference kit; the back end
 *         does not look)
 */
int sendpacket_do_checksum(unsigned char *ip_hdr, int protocol, int len);

#ifdef __cplusplus
}
#endif

#endif
