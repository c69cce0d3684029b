// SPDX-License-Identifier: BSD-3-Clause
// TCP segmentation of oversize frames: the payload of an IPv4 TCP frame that
// is longer than a standard Ethernet frame goes out in pieces of at most 1400
// bytes, each behind a copy of the frame's own headers with its length,
// sequence number and checksums corrected. Whether and how a frame is cut
// is the plan's (common/segment_plan.h), which pktio send counts by too.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_transmit.h"
#include "pio_workers.h"

namespace {

constexpr int SEG_RETRY_MAX = 3;
constexpr int SEG_LOG_LEVEL = 30;

// Reports to the host's runtime log. The arguments (strerror included) are
// evaluated only when the host's threshold lets the record through.
#define SEG_LOG(...)                                                                                    \
    do {                                                                                                \
        if (g_vorn_log_level <= SEG_LOG_LEVEL)                                                          \
            (void)KOVA_handle_runtime_log(g_vorn_log_handle, SEG_LOG_LEVEL, "vorn", "sendpacket",     \
                                          __VA_ARGS__);                                                 \
    } while (0)

bool send_error_is_transient(int err) { return err == EAGAIN || err == EINTR || err == ENOBUFS || err == ENOMEM; }

// Sends one segment: transient errors are retried up to three times, 1 us
// apart, with the same bytes. Returns the send's result, or -1 after logging.
int send_segment(int fd, const unsigned char *buf, int len, const struct sockaddr *sa)
{
    int retry_times = 0;
    for (;;) {
        ssize_t sent = pio_sendto(fd, buf, (size_t)len, 0, sa, sizeof(struct sockaddr));
        if (sent >= 0)
            return (int)sent;
        int err = errno;
        if (!send_error_is_transient(err)) {
            SEG_LOG("%s\n", strerror(err));
            return -1;
        }
        if (retry_times++ >= SEG_RETRY_MAX) {
            SEG_LOG("retry more than %d times, %s\n", retry_times, strerror(err));
            return -1;
        }
        usleep(1);
    }
}

} // namespace

int sendpacket_tcp_offload(char *raw_data, int raw_datalen, int fd, const struct sockaddr *sa)
{
    // The headers are read from the frame and copied into each segment:
    // the plan has checked that they are sane and lie inside the frame.
    const auto *frame = reinterpret_cast<const unsigned char *>(raw_data);
    const tcp_segment_plan_t plan = tcp_segment_plan(frame, raw_datalen);
    switch (plan.verdict) {
    case TCP_SEG_CUT:
        break;
    case TCP_SEG_NO_PAYLOAD:
        return 0;
    case TCP_SEG_NOT_IP:
    case TCP_SEG_NOT_TCP:
        // Not ours to cut: the frame goes out whole and the caller hears of it.
        (void)pio_sendto(fd, raw_data, (size_t)raw_datalen, 0, sa, sizeof(struct sockaddr));
        if (plan.verdict == TCP_SEG_NOT_IP)
            SEG_LOG("MTU more than %d, but protocol is not ip!\n", PIO_SEG_PAYLOAD_MAX);
        else
            SEG_LOG("MTU more than %d, but protocol is not tcp!\n", PIO_SEG_PAYLOAD_MAX);
        return -1;
    case TCP_SEG_SHORT:
        SEG_LOG("frame of %d bytes too short for its headers of %d bytes\n", raw_datalen, plan.need);
        return -1;
    case TCP_SEG_IP_HL_BAD:
        SEG_LOG("ip header length %d below %d\n", plan.need, PIO_IP_HDR_MIN);
        return -1;
    case TCP_SEG_TCP_HL_BAD:
        SEG_LOG("tcp header length %d below %d\n", plan.need, PIO_TCP_HDR_MIN);
        return -1;
    case TCP_SEG_SHORT_TOTAL:
        SEG_LOG("frame of %d bytes too short for ip total length %d\n", raw_datalen, plan.need);
        return -1;
    }

    const int ip_hl = plan.ip_hl, tcp_hl = plan.tcp_hl, fix_hdr_len = plan.fix_hdr_len;
    kova_tcp_hdr tcp;
    memcpy(&tcp, frame + PIO_ETH_HDR_LEN + ip_hl, sizeof tcp);
    int remain = plan.payload;
    const int seg_max = plan.seg_max;

    unsigned char tmp_send_buf[PIO_FRAME_MAX];
    memcpy(tmp_send_buf, frame, (size_t)fix_hdr_len);
    unsigned char *buf_ip = tmp_send_buf + PIO_ETH_HDR_LEN;
    unsigned char *buf_tcp = buf_ip + ip_hl;

    uint32_t send_seq = ntohl(tcp.th_seq);
    const unsigned char *cursor = frame + fix_hdr_len;
    int last = 0;
    while (remain > 0) {
        const int this_send_len = remain <= seg_max ? remain : seg_max;
        memcpy(tmp_send_buf + fix_hdr_len, cursor, (size_t)this_send_len);

        const uint16_t seg_ip_len = htons((uint16_t)(ip_hl + tcp_hl + this_send_len));
        memcpy(buf_ip + offsetof(sendpacket_ip_hdr, ip_len), &seg_ip_len, sizeof seg_ip_len);
        const uint32_t seg_seq = htonl(send_seq);
        memcpy(buf_tcp + offsetof(kova_tcp_hdr, th_seq), &seg_seq, sizeof seg_seq);

        // TCP first: its checksum covers the pseudo-header, not ip_sum.
        (void)sendpacket_do_checksum(buf_ip, IPPROTO_TCP, tcp_hl + this_send_len);
        (void)sendpacket_do_checksum(buf_ip, 0, ip_hl);

        last = send_segment(fd, tmp_send_buf, fix_hdr_len + this_send_len, sa);
        if (last < 0)
            return -1;

        cursor += this_send_len;
        remain -= this_send_len;
        send_seq += (uint32_t)this_send_len; // wraps modulo 2^32
    }
    return last;
}
