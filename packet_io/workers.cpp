// The worker pool: one thread, queue, lock pair and forwarding socket per
// worker; the control elements that idle or stop the workers; forwarding of
// accepted frames in the serial topologies.
#include "pcap_module.h"

constinit pcap_work_thread_t work_thread_pool[PIO_MAX_WORKERS] = {};
constinit kova_ethernet_hdr *raw_pkt_hdr[PIO_MAX_WORKERS] = {};
constinit unsigned char raw_pkt_route_dir[PIO_MAX_WORKERS] = {};
