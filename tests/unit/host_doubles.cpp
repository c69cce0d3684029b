// SPDX-License-Identifier: BSD-3-Clause
#include "host_doubles.h"

#include <string.h>

#include "net/kova_net.h"
#include "packet_io_services.h"

extern "C" {
// Takes the place of the host's services: a call from the back end is written into one
// process-wide record and, apart from the two MAC routines when rewriting is on, has no other
// effect. The functions here take the record's mutex, so several threads may report at once. The
// event list gives one order across the different services, while the typed lists and counters
// keep arguments and totals. A test resets the record, lets the back end run, then compares the
// events.
void *g_vorn_log_handle = nullptr;
int g_vorn_log_level = 30;
int g_PollingFunNum = 0;
int g_use_KOVA_sleep_sw = 0;
}

bool g_host_doubles_rewrite_mac = false;

host_doubles_record &host_doubles()
{
    static host_doubles_record r;
    return r;
}

// Leaves g_host_doubles_rewrite_mac as it is, so a test that sets the flag has to clear it itself.
void host_doubles_reset()
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    r.events.clear();
    r.bind_cpus.clear();
    r.mac_builds.clear();
    r.mac_adjusts.clear();
    r.lib_stamps = 0;
    r.work_stamps = 0;
}

// Takes the lock itself, and std::mutex is not recursive: never call this while holding r.lock.
void host_doubles_note(const std::string &event)
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    r.events.push_back(event);
}

// The copy is made under the lock, so a test can walk it while other threads still append.
std::vector<std::string> host_doubles_events()
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    return r.events;
}

extern "C" int bind_thread_to_cpuid(int cpu_id)
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    r.bind_cpus.push_back(cpu_id);
    r.events.push_back("bind:" + std::to_string(cpu_id));
    return 0;
}

extern "C" void timestamp_record_lib(const raw_pkt_t *)
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    r.lib_stamps++;
    r.events.push_back("lib_ts");
}

extern "C" void timestamp_record(int level, const raw_pkt_t *, int thread_num)
{
    auto &r = host_doubles();
    std::lock_guard<std::mutex> g(r.lock);
    r.work_stamps++;
    // Level 3 on thread 0 is recorded as "ts3:0".
    r.events.push_back("ts" + std::to_string(level) + ":" + std::to_string(thread_num));
}

extern "C" void idle_polling_call(int thread_num) { host_doubles_note("idle:" + std::to_string(thread_num)); }

extern "C" void packet_io_clean_thread_context(int thread_num)
{
    host_doubles_note("clean:" + std::to_string(thread_num));
}

extern "C" void net_common_build_send_mac(unsigned char *send_data, const void *cur_frame,
                                          int addr_type, int reverse, int topology_mode)
{
    {
        auto &r = host_doubles();
        std::lock_guard<std::mutex> g(r.lock);
        // Keeps the pointers, not the frame bytes: compare them later, but do not read through
        // them.
        r.mac_builds.push_back({send_data, cur_frame, addr_type, reverse, topology_mode});
        r.events.push_back("build_mac");
    }
    if (!g_host_doubles_rewrite_mac || send_data == nullptr || cur_frame == nullptr)
        return;
    const auto *cur = static_cast<const kova_ethernet_hdr *>(cur_frame);
    auto *out = reinterpret_cast<kova_ethernet_hdr *>(send_data);
    // Both addresses are read before either is written, so a reversed build stays right even when
    // send_data and cur_frame are the same buffer.
    uint8_t dst[6], src[6];
    memcpy(dst, reverse ? cur->ether_shost : cur->ether_dhost, 6);
    memcpy(src, reverse ? cur->ether_dhost : cur->ether_shost, 6);
    memcpy(out->ether_dhost, dst, 6);
    memcpy(out->ether_shost, src, 6);
}

extern "C" void net_common_adjust_forward_mac(unsigned char *data, int topology_mode)
{
    {
        auto &r = host_doubles();
        std::lock_guard<std::mutex> g(r.lock);
        r.mac_adjusts.push_back({data, topology_mode});
        r.events.push_back("adjust_mac");
    }
    if (!g_host_doubles_rewrite_mac || data == nullptr)
        return;
    uint8_t tmp[6];
    memcpy(tmp, data, 6);
    memmove(data, data + 6, 6);
    memcpy(data + 6, tmp, 6);
}
