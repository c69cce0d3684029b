// SPDX-License-Identifier: BSD-3-Clause
// Recording doubles of the host program's services, for tests that want to
// see what the back end asks of the host. Link host_doubles instead of the
// reference services (the checksum routine stays the real one).
#ifndef TESTS_HOST_DOUBLES_H
#define TESTS_HOST_DOUBLES_H

#include <mutex>
#include <string>
#include <vector>

#include "stream_internal.h"

struct mac_build_call {
    unsigned char *send_data;
    const void *cur_frame;
    int addr_type;
    int reverse;
    int topology;
};

struct adjust_mac_call {
    unsigned char *data;
    int topology;
};

struct host_doubles_record {
    std::mutex lock;
    // Ordered record of calls, e.g. "bind:1", "lib_ts", "work_ts:0",
    // "idle:2", "clean:0", plus whatever a test appends with note().
    std::vector<std::string> events;
    std::vector<int> bind_cpus;
    std::vector<mac_build_call> mac_builds;
    std::vector<adjust_mac_call> mac_adjusts;
    long lib_stamps = 0;
    long work_stamps = 0;
};

host_doubles_record &host_doubles();
void host_doubles_reset();
void host_doubles_note(const std::string &event);
std::vector<std::string> host_doubles_events();

// When set, the MAC doubles also do what the reference host does (builder:
// copy or swap from the current frame; adjust: swap), so that frames on the
// wire stay meaningful. Off: they only record.
extern bool g_host_doubles_rewrite_mac;

#endif
