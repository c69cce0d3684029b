// SPDX-License-Identifier: BSD-3-Clause
// Shared by the worker-pool tests: a child-process runner (the pool lives
// for the process and cannot be torn down), recorders for the callback, the
// frame release (the sends go to send_recorder.h), and the producer's
// append protocol.
#ifndef TESTS_WORKERS_FIXTURE_H
#define TESTS_WORKERS_FIXTURE_H

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_doubles.h"
#include "pcap_module.h"
#include "replay_child.h"
#include "send_recorder.h"

namespace pio_test {

// ---- child processes -------------------------------------------------------------

using child_run = child_result;

// Runs body in a forked child with its output captured. The child ends with
// status 0 unless one of its expectations failed (3). Call it only while the
// calling process has a single thread.
template <class F>
child_run run_in_child(F &&body, unsigned timeout_s = 30)
{
    return run_child(".", [&] {
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 3 : 0);
    }, (int)timeout_s);
}

// A child that passed, and whose run no sanitizer complained about (a report
// makes run_child's status -2).
inline void expect_clean_child(const child_run &r)
{
    EXPECT_TRUE(r.exited(0)) << "status " << r.status << ", output:\n" << r.out;
}

inline bool can_open_packet_socket()
{
    int fd = socket(AF_INET, SOCK_PACKET, htons(3));
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

#define PIO_NEED_PACKET_SOCKET()                                                                   \
    do {                                                                                           \
        if (!pio_test::can_open_packet_socket())                                                   \
            GTEST_SKIP() << "needs root or CAP_NET_RAW (every worker opens a packet socket)";      \
    } while (0)

// ---- recorders --------------------------------------------------------------------

struct delivery {
    int index;
    unsigned char dir;
    raw_pkt_t rec;
    std::vector<unsigned char> bytes;
    bool slots_match; // the current-packet slots named this frame during the call
};

struct pool_recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<delivery> delivered;
    std::vector<const void *> freed;
    int verdict = 0;
    // The callback for the frame whose hd_hash is gate_seq waits until the
    // gate opens; in_gate tells that it got there.
    long gate_seq = -1;
    bool in_gate = false;
    bool gate_open = true;
};

inline pool_recorder &rec()
{
    static pool_recorder r;
    return r;
}

inline int recording_cb(const raw_pkt_t *pkt, unsigned char dir, int index)
{
    auto &r = rec();
    delivery d{index, dir, *pkt, {}, false};
    const auto *data = static_cast<const unsigned char *>(pkt->__lib_raw_pkt_data);
    d.bytes.assign(data, data + pkt->__lib_raw_pkt_len);
    d.slots_match = (const void *)pio_current_pkt[index].hdr == pkt->__lib_raw_pkt_data &&
                    pio_current_pkt[index].route_dir == dir;
    host_doubles_note("cb:" + std::to_string(index) + ":" + std::to_string(pkt->hd_hash));
    std::unique_lock<std::mutex> g(r.m);
    r.delivered.push_back(std::move(d));
    if ((long)pkt->hd_hash == r.gate_seq) {
        r.in_gate = true;
        r.cv.notify_all();
        r.cv.wait(g, [&] { return r.gate_open; });
    }
    return r.verdict;
}

inline void recording_free(void *p)
{
    host_doubles_note("free");
    auto &r = rec();
    {
        std::lock_guard<std::mutex> g(r.m);
        r.freed.push_back(p);
    }
    r.cv.notify_all();
    free(p);
}

// Waits (bounded) until pred holds under the recorder's lock.
template <class P>
bool wait_rec(P pred, int timeout_ms = 10000)
{
    auto &r = rec();
    std::unique_lock<std::mutex> g(r.m);
    return r.cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(r); });
}

inline size_t freed_count()
{
    std::lock_guard<std::mutex> g(rec().m);
    return rec().freed.size();
}

inline void open_gate()
{
    auto &r = rec();
    {
        std::lock_guard<std::mutex> g(r.m);
        r.gate_open = true;
    }
    r.cv.notify_all();
}

// Polls the doubles' event list (their calls do not wake anyone).
inline bool wait_event(const std::string &ev, int timeout_ms = 10000)
{
    for (int i = 0; i < timeout_ms; i++) {
        auto evs = host_doubles_events();
        if (std::find(evs.begin(), evs.end(), ev) != evs.end())
            return true;
        usleep(1000);
    }
    return false;
}

// ---- pool and frames ---------------------------------------------------------------

// Sets the pool up in the calling (child) process with the recorders in place.
inline void start_pool(int workers, int topology, const char *up = "pio_up", const char *down = "pio_down")
{
    ASSERT_EQ(dl_io_set_work_thread_num(workers), 0);
    g_pcap_topology_mode = topology;
    snprintf(g_pcap_up_dev_name, sizeof g_pcap_up_dev_name, "%s", up);
    snprintf(g_pcap_down_dev_name, sizeof g_pcap_down_dev_name, "%s", down);
    pio_frame_free = recording_free;
    recorder().clear();
    recorder().on_send = [] { host_doubles_note("send"); };
    pio_sendto = recording_sendto;
    pio_sendmmsg = recording_sendmmsg;
    dl_io_register_cb(recording_cb);
    host_doubles_reset();
    pcap_create_work_thread();
}

// A heap frame of len bytes whose content tells seq apart.
inline unsigned char *make_frame(uint32_t seq, int len)
{
    auto *f = static_cast<unsigned char *>(malloc((size_t)len));
    for (int i = 0; i < len; i++)
        f[i] = (unsigned char)(seq * 7 + (uint32_t)i);
    if (len >= 14) {
        f[12] = 0x88; // local experimental EtherType
        f[13] = 0xb5;
    }
    return f;
}

// A data element as the intake builds it. The second length and pointer
// differ from the captured ones so that a mix-up shows.
inline pkt_queue_t data_elem(unsigned char *frame, int len, uint32_t seq, unsigned char dir)
{
    pkt_queue_t e;
    memset(&e, 0, sizeof e);
    e.raw_pkt.magic_num = RAW_PKT_MAGIC_NUM;
    e.raw_pkt.low_layer_type = (addr_type_t)CAP_LEVEL_MAC;
    e.raw_pkt.__lib_raw_pkt_len = len;
    e.raw_pkt.raw_pkt_len = len - 4;
    e.raw_pkt.hd_hash = seq;
    e.raw_pkt.__lib_raw_pkt_data = frame;
    e.raw_pkt.raw_pkt_data = frame + 4;
    e.raw_pkt.raw_pkt_ts.tv_sec = 1000 + seq;
    e.raw_pkt.raw_pkt_ts.tv_usec = seq;
    e.route_dir = dir;
    e.op_flag = PKT_OP_DATA;
    return e;
}

inline pkt_queue_t control_elem(char op)
{
    pkt_queue_t e;
    memset(&e, 0, sizeof e);
    e.op_flag = op;
    return e;
}

// One element through the back end's own hand-off: 0 when it went in.
inline int append(int t, const pkt_queue_t &e) { return pio_hand_off(t, &e, 1) == 1 ? 0 : -1; }

// The events among wanted kinds (by prefix), in order.
inline std::vector<std::string> events_of(std::initializer_list<const char *> prefixes)
{
    std::vector<std::string> out;
    for (auto &e : host_doubles_events())
        for (const char *p : prefixes)
            if (e.rfind(p, 0) == 0) {
                out.push_back(e);
                break;
            }
    return out;
}

} // namespace pio_test

#endif
