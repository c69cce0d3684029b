// SPDX-License-Identifier: BSD-3-Clause
// Transmit handles and the sending of frames that the host builds: with MAC
// addresses rebuilt from the worker's current packet, or raw through a named
// device (oversize TCP frames are cut into segments).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "packet_io_services.h"
#include "pio_transmit.h"
#include "pio_workers.h"

namespace {

constexpr size_t SA_DATA_LEN = sizeof(((struct sockaddr *)nullptr)->sa_data);
static_assert(SA_DATA_LEN == 14);

} // namespace

// The kernel reads a packet-socket address's device name up to its 14th
// byte, which it takes as the end: a name of 14 characters or more would
// name another device (its first 13 characters), or none.
bool pio_dev_name_fits(const char *name) { return strnlen(name, SA_DATA_LEN) < SA_DATA_LEN; }

bool pio_dev_addr(struct sockaddr *sa, const char *name, sa_family_t family)
{
    memset(sa, 0, sizeof *sa);
    sa->sa_family = family;
    if (!pio_dev_name_fits(name))
        return false;
    for (size_t i = 0; i < SA_DATA_LEN && name[i] != '\0'; i++)
        sa->sa_data[i] = name[i];
    return true;
}

namespace {

// One report per option and process: the same refusal would come for every
// socket.
std::atomic<bool> sockopt_reported[PIO_SOCKOPT_COUNT];

} // namespace

void pio_sockopt_result(int rc, pio_sockopt_t which)
{
    static const char *const names[PIO_SOCKOPT_COUNT] = {"the reject-all filter", "the bind to lo",
                                                         "PACKET_IGNORE_OUTGOING"};
    // An old kernel may not know the option: what it buys is speed, not
    // correctness, so its absence is no fault.
    if (rc == 0 || errno == ENOPROTOOPT)
        return;
    if (!sockopt_reported[which].exchange(true, std::memory_order_relaxed)) {
        pio_message(PIO_MSG_INFO, "packet socket: %s refused, %s; frames still flow, more slowly", names[which],
               strerror(errno));
    }
}

int pio_open_send_socket(void)
{
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd < 0)
        return -1;
    struct sock_filter reject_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    struct sock_fprog prog = {1, reject_all};
    pio_sockopt_result(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), PIO_SOCKOPT_REJECT_ALL);
    // An all-protocol socket taps every frame of every device, and the kernel
    // clones each frame for each such socket before any filter runs: with a
    // pool of workers that cost more than the sends themselves. Bound to the
    // loopback device it taps only loopback traffic; every send names its
    // own device, so where frames go does not change.
    struct sockaddr lo;
    memset(&lo, 0, sizeof lo);
    lo.sa_family = AF_INET;
    memcpy(lo.sa_data, "lo", 3);
    pio_sockopt_result(bind(fd, &lo, sizeof lo), PIO_SOCKOPT_BIND_LO);
    return fd;
}

// EAGAIN and EINTR are passing states of the socket: send again at once.
int pio_send_retrying(int fd, const void *data, int len, const struct sockaddr *sa)
{
    for (;;) {
        ssize_t sent = pio_sendto(fd, data, (size_t)len, 0, sa, sizeof(struct sockaddr));
        if (sent >= 0)
            return (int)sent;
        if (errno != EAGAIN && errno != EINTR)
            return -1;
    }
}

PIO_EXPORT void *dl_io_get_send_handle(int thread_num)
{
    auto *h = static_cast<pcap_send_handle *>(calloc(1, sizeof(pcap_send_handle)));
    if (h == nullptr)
        return nullptr;
    h->raw_eth_fd = pio_open_send_socket();
    if (h->raw_eth_fd < 0) {
        pio_message(PIO_MSG_AS_IS, "socket error: %s\n", strerror(errno));
        free(h);
        return nullptr;
    }
    h->thread_num = thread_num;
    for (const char *name : {g_pcap_up_dev_name, g_pcap_down_dev_name})
        if (!pio_dev_name_fits(name)) {
            pio_error("device name '%s' is too long for a packet socket (at most %d characters)", name,
                      (int)SA_DATA_LEN - 1);
            close(h->raw_eth_fd);
            free(h);
            return nullptr;
        }
    pio_dev_addr(&h->saddr_up, g_pcap_up_dev_name, AF_INET);
    pio_dev_addr(&h->saddr_down, g_pcap_down_dev_name, AF_INET);
    return h;
}

PIO_EXPORT unsigned char *dl_io_get_sendbuf(void *phandle, int /*thread_num*/)
{
    if (phandle == nullptr)
        return nullptr;
    return static_cast<pcap_send_handle *>(phandle)->pcap_send_buf;
}

// The buffer belongs to the handle and lives as long as it does.
PIO_EXPORT void dl_io_free_sendbuf(void * /*phandle*/, int /*thread_num*/) {}

PIO_EXPORT int dl_io_low_level_send(void *phandle, UINT8 *data, int datalen, int eth_carry_layer_addr_type,
                                    int dir, int thread_num)
{
    if (thread_num >= g_pcap_work_thread_num) {
        pio_message(PIO_MSG_AS_IS, "\033[1;31;40m send thread_seq is:%d, bigger than main.conf->thread_num(%d) !\033[0m\n",
               thread_num, g_pcap_work_thread_num);
        return -1;
    }
    // The MAC builder writes the 12 address bytes of data and reads those of
    // the worker's current frame: both must exist.
    if (thread_num < 0 || phandle == nullptr || data == nullptr || datalen < PIO_ETH_HDR_LEN)
        return -1;
    const kova_ethernet_hdr *cur = pio_current_pkt[thread_num].hdr;
    if (cur == nullptr)
        return -1;

    const auto *h = static_cast<const pcap_send_handle *>(phandle);
    // The worker's burst of forwarded frames leaves before the host's own.
    pio_burst_flush_mine(thread_num);
    const int reverse = (int)pio_current_pkt[thread_num].route_dir != dir ? 1 : 0;
    const struct sockaddr *sa;
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_ONE_DEV)
        sa = &h->saddr_up;
    else
        sa = dir == IO_DIR_UP ? &h->saddr_down : &h->saddr_up;

    net_common_build_send_mac(data, cur, eth_carry_layer_addr_type, reverse, g_pcap_topology_mode);
    return pio_send_retrying(h->raw_eth_fd, data, datalen, sa);
}

PIO_EXPORT int dl_io_raw_pkt_send(void *phandle, unsigned char *data, int datalen, void *arg, int /*thread_num*/)
{
    if (phandle == nullptr || data == nullptr || arg == nullptr || datalen < 0)
        return -1;
    const auto *h = static_cast<const pcap_send_handle *>(phandle);
    struct sockaddr sa;
    // Called per frame: the refusal is the result and errno, not a message.
    if (!pio_dev_addr(&sa, static_cast<const send_raw_args_t *>(arg)->dev_name, AF_INET)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    pio_burst_flush_mine(-1);
    if (datalen > PIO_FRAME_MAX)
        return sendpacket_tcp_offload(reinterpret_cast<char *>(data), datalen, h->raw_eth_fd, &sa);
    return pio_send_retrying(h->raw_eth_fd, data, datalen, &sa);
}
