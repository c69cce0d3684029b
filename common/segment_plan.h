// SPDX-License-Identifier: BSD-3-Clause
// What a raw send does with a frame: out whole, or cut into TCP segments, and
// the header checks that decide it. One reading of the headers for the
// segmenter that does the cut (packet_io/segment.cpp) and for a host that
// counts what went on the wire (pktio send). Header-only; compiled into both,
// installed nowhere.
#ifndef PIO_SEGMENT_PLAN_H
#define PIO_SEGMENT_PLAN_H

#include <netinet/in.h>
#include <stdint.h>

#include "pio_limits.h" // PIO_ETH_HDR_LEN
// The largest frame that goes out whole; a longer TCP frame is cut into
// segments of at most PIO_SEG_PAYLOAD_MAX payload bytes that fit it.
constexpr int PIO_FRAME_MAX = 1514;
constexpr int PIO_SEG_PAYLOAD_MAX = 1400;
constexpr int PIO_IP_HDR_MIN = 20;
constexpr int PIO_TCP_HDR_MIN = 20;
constexpr uint16_t PIO_ETHERTYPE_IP = 0x0800;

// The payload bytes of one segment at most, behind headers (Ethernet, IP,
// TCP) of fix_hdr_len bytes: less than 1400 where longer headers would not
// leave room for it in PIO_FRAME_MAX.
constexpr int sendpacket_seg_max(int fix_hdr_len)
{
    return PIO_FRAME_MAX - fix_hdr_len < PIO_SEG_PAYLOAD_MAX ? PIO_FRAME_MAX - fix_hdr_len : PIO_SEG_PAYLOAD_MAX;
}
// The segments that carry payload bytes behind headers of fix_hdr_len bytes.
constexpr long sendpacket_segment_count(long payload, int fix_hdr_len)
{
    return payload <= 0 ? 0 : (payload + sendpacket_seg_max(fix_hdr_len) - 1) / sendpacket_seg_max(fix_hdr_len);
}
static_assert(sendpacket_segment_count(2801, 54) == 3 && sendpacket_seg_max(134) == 1380);

// The segmenter's verdict on a frame, in the order its checks run.
enum tcp_segment_verdict {
    TCP_SEG_CUT,         // cut into segments
    TCP_SEG_NO_PAYLOAD,  // the IP total length covers the headers only: nothing to send
    TCP_SEG_NOT_IP,      // not IPv4: goes out whole, and the send reports a failure
    TCP_SEG_NOT_TCP,     // IPv4 but not TCP: the same
    TCP_SEG_SHORT,       // shorter than its headers (need: their length): refused
    TCP_SEG_IP_HL_BAD,   // IP header length below 20 (need: that length): refused
    TCP_SEG_TCP_HL_BAD,  // TCP header length below 20 (need: that length): refused
    TCP_SEG_SHORT_TOTAL, // shorter than its IP total length (need: that length): refused
};

// What the checks found; the lengths as far as they were read.
struct tcp_segment_plan_t {
    tcp_segment_verdict verdict;
    int need;        // the figure a refusal names: bytes needed, header length or IP total length
    int ip_hl;       // the IP header's bytes
    int tcp_hl;      // the TCP header's bytes
    int fix_hdr_len; // Ethernet, IP and TCP headers: copied into each segment
    int payload;     // TCP_SEG_CUT: the payload bytes, up to the IP total length
    int seg_max;     // TCP_SEG_CUT: the payload bytes of one segment at most
    long segments;   // TCP_SEG_CUT: the segments that go out
};

// Reads the headers of frame (len bytes; the frame may be null) as the
// segmenter does. Every read lies inside the len bytes. A frame captured on
// its way to a card that segments it itself carries an IP total length of
// 0: its datagram is then the rest of the frame.
inline tcp_segment_plan_t tcp_segment_plan(const unsigned char *f, int len)
{
    tcp_segment_plan_t p = {};
    auto be16 = [f](int at) { return (int)(f[at] << 8 | f[at + 1]); };
    auto refuse = [&p](tcp_segment_verdict v, int need) {
        p.verdict = v;
        p.need = need;
        return p;
    };
    if (f == nullptr || len < PIO_ETH_HDR_LEN)
        return refuse(TCP_SEG_SHORT, PIO_ETH_HDR_LEN);
    if (be16(12) != PIO_ETHERTYPE_IP)
        return refuse(TCP_SEG_NOT_IP, 0);
    if (len < PIO_ETH_HDR_LEN + PIO_IP_HDR_MIN)
        return refuse(TCP_SEG_SHORT, PIO_ETH_HDR_LEN + PIO_IP_HDR_MIN);
    if (f[PIO_ETH_HDR_LEN + 9] != IPPROTO_TCP)
        return refuse(TCP_SEG_NOT_TCP, 0);
    // The headers are copied into each segment: they must be sane and lie
    // inside the frame.
    p.ip_hl = (f[PIO_ETH_HDR_LEN] & 0x0f) * 4;
    if (p.ip_hl < PIO_IP_HDR_MIN)
        return refuse(TCP_SEG_IP_HL_BAD, p.ip_hl);
    if (len < PIO_ETH_HDR_LEN + p.ip_hl + PIO_TCP_HDR_MIN)
        return refuse(TCP_SEG_SHORT, PIO_ETH_HDR_LEN + p.ip_hl + PIO_TCP_HDR_MIN);
    p.tcp_hl = (f[PIO_ETH_HDR_LEN + p.ip_hl + 12] >> 4) * 4;
    if (p.tcp_hl < PIO_TCP_HDR_MIN)
        return refuse(TCP_SEG_TCP_HL_BAD, p.tcp_hl);
    p.fix_hdr_len = PIO_ETH_HDR_LEN + p.ip_hl + p.tcp_hl;
    if (len < p.fix_hdr_len)
        return refuse(TCP_SEG_SHORT, p.fix_hdr_len);
    int ip_total = be16(PIO_ETH_HDR_LEN + 2);
    if (ip_total == 0)
        ip_total = len - PIO_ETH_HDR_LEN;
    if (ip_total - p.ip_hl - p.tcp_hl <= 0)
        return refuse(TCP_SEG_NO_PAYLOAD, 0);
    // The payload is read up to the IP total length; a frame that does not
    // hold that much would be read past its end.
    if (PIO_ETH_HDR_LEN + ip_total > len)
        return refuse(TCP_SEG_SHORT_TOTAL, ip_total);
    p.verdict = TCP_SEG_CUT;
    p.payload = ip_total - p.ip_hl - p.tcp_hl;
    p.seg_max = sendpacket_seg_max(p.fix_hdr_len);
    p.segments = sendpacket_segment_count(p.payload, p.fix_hdr_len);
    return p;
}

// The frames that a raw send of frame puts on the wire when it succeeds: 1
// for a frame of PIO_FRAME_MAX bytes or less (it goes out as it is), else the
// segmenter's count (0 when there is no payload to send).
inline long raw_send_frames_on_wire(const unsigned char *f, int len)
{
    if (len <= PIO_FRAME_MAX)
        return 1;
    const tcp_segment_plan_t p = tcp_segment_plan(f, len);
    switch (p.verdict) {
    case TCP_SEG_CUT:
        return p.segments;
    case TCP_SEG_NOT_IP:
    case TCP_SEG_NOT_TCP:
        return 1; // out whole, though the send says it failed
    default:
        return 0;
    }
}

#endif
