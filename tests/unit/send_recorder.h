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
};

struct send_recorder {
    std::mutex m;
    std::vector<recorded_send> sends; // successful sends only
    int attempts = 0;                 // every call, failed ones too
    std::deque<int> script;           // errno per call; 0 = succeed
    void (*on_send)() = nullptr;      // called first at every call

    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        sends.clear();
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
                    flags};
    if (sa != nullptr)
        memcpy(&s.addr, sa, sizeof s.addr);
    r.sends.push_back(std::move(s));
    return (ssize_t)len;
}

// Installs the recorder for the life of one test.
struct recorder_scope {
    pio_sendto_fn saved = pio_sendto;
    recorder_scope()
    {
        recorder().clear();
        recorder().on_send = nullptr;
        pio_sendto = recording_sendto;
    }
    ~recorder_scope() { pio_sendto = saved; }
};

inline std::string sa_name(const struct sockaddr &sa) { return std::string(sa.sa_data, strnlen(sa.sa_data, 14)); }

} // namespace pio_test

#endif
