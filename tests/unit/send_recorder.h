// SPDX-License-Identifier: BSD-3-Clause
// A stand-in for sendto behind the back end's pio_sendto seam: records every
// send and fails the ones a test scripts. The one recording sendto of the
// tests; worker threads may send through it while the test thread waits.
#ifndef TESTS_SEND_RECORDER_H
#define TESTS_SEND_RECORDER_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pcap_module.h"

namespace pio_test {

struct recorded_send {
    int fd;
    const void *data; // the caller's buffer
    std::vector<uint8_t> bytes;
    struct sockaddr addr;
    socklen_t addr_len;
    int flags;
    std::vector<uint8_t> vnet; // a burst's message: its virtio-net header
};

struct send_recorder {
    std::mutex m;
    std::vector<recorded_send> sends; // successful sends only
    int attempts = 0;                 // every call, failed ones too
    std::deque<int> script;           // errno per call; 0 = succeed
    std::vector<unsigned> bursts;     // messages offered per sendmmsg call
    void (*on_send)() = nullptr;      // called first at every call

    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        sends.clear();
        bursts.clear();
        attempts = 0;
        script.clear();
    }
};

inline send_recorder &recorder()
{
    static send_recorder r;
    return r;
}

inline ssize_t recording_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *sa,
                                socklen_t sa_len)
{
    auto &r = recorder();
    if (r.on_send != nullptr)
        r.on_send();
    std::lock_guard<std::mutex> g(r.m);
    r.attempts++;
    if (!r.script.empty()) {
        int e = r.script.front();
        r.script.pop_front();
        if (e != 0) {
            errno = e;
            return -1;
        }
    }
    recorded_send s{fd, buf, std::vector<uint8_t>((const uint8_t *)buf, (const uint8_t *)buf + len), {}, sa_len,
                    flags, {}};
    if (sa != nullptr)
        memcpy(&s.addr, sa, sizeof s.addr);
    r.sends.push_back(std::move(s));
    return (ssize_t)len;
}

// The workers' bursts behind the pio_sendmmsg seam: each message is one
// send of the script, recorded as recording_sendto does, with the address of
// the device its socket is bound to (as the worker's sockaddr names it). A
// scripted failure stops the call there, as the kernel's does: the messages
// before it count as sent, or the call fails with that errno.
inline int recording_sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags)
{
    {
        std::lock_guard<std::mutex> g(recorder().m);
        recorder().bursts.push_back(n);
    }
    struct sockaddr addr;
    memset(&addr, 0, sizeof addr);
    for (int w = 0; w < PIO_MAX_WORKERS; w++)
        for (int o = 0; o < 2; o++)
            if (pio_forward_socket(w, o) == fd && work_thread_pool[w].op_status.load() != 0)
                addr = o == 0 ? work_thread_pool[w].sock_addr_up : work_thread_pool[w].sock_addr_down;
    for (unsigned int i = 0; i < n; i++) {
        const struct msghdr &m = msgs[i].msg_hdr;
        const struct iovec &v = m.msg_iov[0], &f = m.msg_iov[1];
        if (recording_sendto(fd, f.iov_base, f.iov_len, flags, &addr, sizeof addr) < 0)
            return i > 0 ? (int)i : -1;
        auto &r = recorder();
        std::lock_guard<std::mutex> g(r.m);
        r.sends.back().vnet.assign((const uint8_t *)v.iov_base, (const uint8_t *)v.iov_base + v.iov_len);
        msgs[i].msg_len = (unsigned)(v.iov_len + f.iov_len);
    }
    return (int)n;
}

// Installs the recorder for the life of one test.
struct recorder_scope {
    pio_sendto_fn saved = pio_sendto;
    pio_sendmmsg_fn saved_mmsg = pio_sendmmsg;
    recorder_scope()
    {
        recorder().clear();
        recorder().on_send = nullptr;
        pio_sendto = recording_sendto;
        pio_sendmmsg = recording_sendmmsg;
    }
    ~recorder_scope()
    {
        pio_sendto = saved;
        pio_sendmmsg = saved_mmsg;
    }
};

inline std::string sa_name(const struct sockaddr &sa) { return std::string(sa.sa_data, strnlen(sa.sa_data, 14)); }

} // namespace pio_test

#endif
