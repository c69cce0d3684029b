// SPDX-License-Identifier: BSD-3-Clause
// Private to the back end: transmit handles and sends, and the cutting of
// oversize TCP frames. Each object is defined once, in the file that owns it:
//   transmit.cpp   transmit handles, the packet sockets, sends
//   segment.cpp    TCP segmentation of oversize frames
#ifndef PACKET_IO_PIO_TRANSMIT_H
#define PACKET_IO_PIO_TRANSMIT_H

#include <netinet/in.h>

#include "pio_control.h"
#include "segment_plan.h"

// ---- transmission (transmit.cpp, segment.cpp) ---------------------------------
struct pcap_send_handle {
    int raw_eth_fd;
    int thread_num;
    struct sockaddr saddr_up;
    struct sockaddr saddr_down;
    unsigned char pcap_send_buf[2048];
};
int sendpacket_tcp_offload(char *raw_data, int raw_datalen, int fd, const struct sockaddr *sa);
// Whether a device name fits a packet-socket address whole (13 characters).
bool pio_dev_name_fits(const char *name);
// The packet-socket address of a device, zero-filled behind its name, with
// the given family (the kernel does not read it: send handles set AF_INET,
// the workers' forwarding addresses leave it 0); false, and an address
// naming no device, when the name does not fit.
bool pio_dev_addr(struct sockaddr *sa, const char *name, sa_family_t family);
// A packet socket for sending (AF_INET, SOCK_PACKET, all protocols). It is
// never read: a filter that accepts nothing keeps the kernel from queueing
// frames on it, and it is bound to the loopback device so that it does not
// tap the traffic of the others. -1 with errno on failure.
int pio_open_send_socket(void);
// One send of len bytes to the device that sa names, repeated at once while
// the socket answers EAGAIN or EINTR: the bytes sent, or -1.
int pio_send_retrying(int fd, const void *data, int len, const struct sockaddr *sa);
// The socket options the back end adds for speed. pio_sockopt_result takes
// the result of setting one (with errno): a refusal other than ENOPROTOOPT
// (an old kernel) is reported once per process.
enum pio_sockopt_t { PIO_SOCKOPT_REJECT_ALL, PIO_SOCKOPT_BIND_LO, PIO_SOCKOPT_IGNORE_OUTGOING, PIO_SOCKOPT_COUNT };
void pio_sockopt_result(int rc, pio_sockopt_t which);

// The IPv4 header as segmentation rewrites it.
struct sendpacket_ip_hdr {
    uint8_t ip_hl : 4, ip_v : 4; /* little-endian bit order: ip_v is the high nibble */
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    struct in_addr ip_src;
    struct in_addr ip_dst;
} __attribute__((packed));

static_assert(sizeof(sendpacket_ip_hdr) == PIO_IP_HDR_MIN);
// The plan reads the same fields by their offsets.
static_assert(offsetof(sendpacket_ip_hdr, ip_len) == 2 && offsetof(sendpacket_ip_hdr, ip_p) == 9);

#endif
