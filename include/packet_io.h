/* Packet-I/O back-end interface as the host sees it: directions, capture
 * levels and modes, callback types and the exported functions. */
#ifndef PACKET_IO_H
#define PACKET_IO_H

#include "stream_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    IO_DIR_UP = 0,   /* captured on the up device */
    IO_DIR_DOWN = 1, /* captured on the down device */
} io_dir_t;

typedef enum {
    __CAP_LEVEL_UNKNOW = 0,
    CAP_LEVEL_MAC = 4,
    CAP_LEVEL_IPV4 = 12,
    CAP_LEVEL_IPV6 = 13,
} cap_level_t;

typedef enum {
    CAP_MODEL_PCAP_ONLINE = 1,   /* live capture */
    CAP_MODEL_PCAP_DUMPFILE = 2, /* replay of the file "dumpfile" */
} cap_mode_t;

/* Topology modes. The bit of value 2 marks the serial (in-line) ones. */
enum {
    TOPOLOGY_PARALLEL = 33,
    TOPOLOGY_SERIAL_TWO_DEV = 4114,
    TOPOLOGY_SERIAL_ONE_DEV = 4370,
    TOPOLOGY_PARALLEL_DEFAULT = 8209,
    TOPOLOGY_SERIAL_BIT = 2,
};

/* Packet callback, on a worker thread: return 1 to forward the frame in the
 * serial topologies. */
typedef int (*PACKET_IO_CB_T)(const raw_pkt_t *pkt, unsigned char dir, int thread_num);
/* Called once at the end of a replay, after every worker has stopped. */
typedef void (*PACKET_IO_EXIT_CB_T)(void);

int dl_io_set_topology_mode(int topology_mode);
int dl_io_set_cap_level(int cap_level);
int dl_io_set_cap_mode(int cap_mode);
int dl_io_set_capdev_parallel(const char *cap_dev);
int dl_io_set_capdev_serial(const char *up_dev, const char *down_dev);
int dl_io_set_capture_filter(const char *filter_rule);
int dl_io_set_cap_buf_queue(int queue_num_max);
int dl_io_set_work_thread_num(int thread_num_max);
int dl_io_set_send_type(int send_type);
long dl_io_get_app_drop_num(int thread_num);
long dl_io_get_lib_drop_num(void);
void *dl_io_device_alias(unsigned int target_id, char *device_args);
int dl_io_register_cb(PACKET_IO_CB_T fun);
int dl_io_register_exit_cb(PACKET_IO_EXIT_CB_T exit_fun);
int dl_io_get_version(void);
int dl_io_init(int argc, char **argv);
void dl_io_run(void);
int dl_forward_pkt(int thread_num, const unsigned char *data, int data_len, unsigned char dir);
void *dl_io_get_send_handle(int thread_num);
unsigned char *dl_io_get_sendbuf(void *phandle, int thread_num);
void dl_io_free_sendbuf(void *phandle, int thread_num);
int dl_io_low_level_send(void *phandle, UINT8 *data, int datalen, int eth_carry_layer_addr_type,
                         int dir, int thread_num);
int dl_io_raw_pkt_send(void *phandle, unsigned char *data, int datalen, void *arg, int thread_num);
int process_bar_prt_init(void);
void process_bar_prt_all(void);

extern int g_pcap_version_VERSION_20170120;

#ifdef __cplusplus
}
#endif

#endif
