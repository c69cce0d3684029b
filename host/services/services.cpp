// SPDX-License-Identifier: BSD-3-Clause
// The reference host program's services to the back end: CPU binding, time
// stamps, the idle and clean-up hooks, the MAC builders and the four host
// variables. The checksum routine is in checksum.cpp.
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "host_services.h"
#include "net/kova_net.h"
#include "packet_io_internal.h"
#include "packet_io_services.h"

extern "C" {
void *g_vorn_log_handle = nullptr;
int g_vorn_log_level = 30;
int g_PollingFunNum = 0;
int g_use_KOVA_sleep_sw = 0;
}

host_worker_stats g_host_worker_stats[HOST_MAX_WORKERS];
// Every capture thread stamps every frame: one shared counter would be a
// locked add on a line that the threads pass between them at every frame.
// Each thread counts on a line of its own instead (the first threads to stamp
// claim the slots; any beyond them share the last one, with a locked add).
// Every worker reads the latency switch at every frame, so it too has a line
// of its own.
namespace {
constexpr int STAMP_SLOTS = 64;
struct alignas(64) stamp_slot {
    std::atomic<uint64_t> n{0};
};
stamp_slot lib_stamp_slots[STAMP_SLOTS];
std::atomic<int> lib_stamp_slots_claimed{0};
thread_local int lib_stamp_slot = -1;
} // namespace
alignas(64) std::atomic<bool> g_host_latency_enabled{false};
void (*g_host_idle_hook)(int) = nullptr;
void (*g_host_clean_hook)(int) = nullptr;

extern "C" int bind_thread_to_cpuid(int cpu_id)
{
    // Fold the wanted CPU onto those this thread may use, so that worker
    // i + 1 of a 128-worker pool still lands somewhere sensible.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    int n = CPU_COUNT(&allowed);
    if (n == 0 || cpu_id < 0)
        return -1;
    int want = cpu_id % n;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (want-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 ? 0 : -1;
        }
    }
    return -1;
}

extern "C" void timestamp_record_lib(const raw_pkt_t *)
{
    int slot = lib_stamp_slot;
    if (slot < 0) {
        slot = lib_stamp_slots_claimed.fetch_add(1, std::memory_order_relaxed);
        lib_stamp_slot = slot = slot < STAMP_SLOTS - 1 ? slot : STAMP_SLOTS - 1;
    }
    std::atomic<uint64_t> &n = lib_stamp_slots[slot].n;
    if (slot < STAMP_SLOTS - 1)
        n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); // this thread's alone
    else
        n.fetch_add(1, std::memory_order_relaxed);
}

uint64_t host_lib_stamps()
{
    uint64_t sum = 0;
    for (const stamp_slot &s : lib_stamp_slots)
        sum += s.n.load(std::memory_order_relaxed);
    return sum;
}

extern "C" void timestamp_record(int level, const raw_pkt_t *pkt, int thread_num)
{
    if (level != TS_LEVEL_WORK || thread_num < 0 || thread_num >= HOST_MAX_WORKERS || pkt == nullptr)
        return;
    host_worker_stats &s = g_host_worker_stats[thread_num];
    s.work_stamps.fetch_add(1, std::memory_order_relaxed);
    if (!g_host_latency_enabled.load(std::memory_order_relaxed))
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t us = ((int64_t)now.tv_sec - pkt->raw_pkt_ts.tv_sec) * 1000000 +
                 (now.tv_nsec / 1000 - pkt->raw_pkt_ts.tv_usec);
    int b = 0;
    while (b < HOST_LATENCY_BUCKETS - 1 && us >= (int64_t(1) << b))
        b++;
    s.latency_us_hist[b].fetch_add(1, std::memory_order_relaxed);
}

double host_latency_quantile_us(double q)
{
    uint64_t hist[HOST_LATENCY_BUCKETS] = {};
    uint64_t total = 0;
    for (auto &w : g_host_worker_stats)
        for (int b = 0; b < HOST_LATENCY_BUCKETS; b++) {
            uint64_t v = w.latency_us_hist[b].load(std::memory_order_relaxed);
            hist[b] += v;
            total += v;
        }
    if (total == 0)
        return 0;
    uint64_t rank = (uint64_t)(q * (double)total);
    uint64_t seen = 0;
    for (int b = 0; b < HOST_LATENCY_BUCKETS; b++) {
        seen += hist[b];
        if (seen > rank)
            return (double)(int64_t(1) << b);
    }
    return (double)(int64_t(1) << (HOST_LATENCY_BUCKETS - 1));
}

extern "C" void idle_polling_call(int thread_num)
{
    if (thread_num >= 0 && thread_num < HOST_MAX_WORKERS)
        g_host_worker_stats[thread_num].idle_calls.fetch_add(1, std::memory_order_relaxed);
    if (auto hook = g_host_idle_hook)
        hook(thread_num);
}

extern "C" void packet_io_clean_thread_context(int thread_num)
{
    if (thread_num >= 0 && thread_num < HOST_MAX_WORKERS)
        g_host_worker_stats[thread_num].context_cleans.fetch_add(1, std::memory_order_relaxed);
    if (auto hook = g_host_clean_hook)
        hook(thread_num);
}

extern "C" void net_common_build_send_mac(unsigned char *send_data, const void *cur_frame,
                                          int /*eth_carry_layer_addr_type*/, int reverse,
                                          int /*topology_mode*/)
{
    if (send_data == nullptr || cur_frame == nullptr)
        return;
    const auto *cur = static_cast<const kova_ethernet_hdr *>(cur_frame);
    auto *out = reinterpret_cast<kova_ethernet_hdr *>(send_data);
    uint8_t dst[KOVA_ETHER_ADDR_LEN], src[KOVA_ETHER_ADDR_LEN];
    // Same direction: towards where the current frame was going. Against it:
    // back to the current frame's sender, from the address it talked to.
    memcpy(dst, reverse ? cur->ether_shost : cur->ether_dhost, sizeof dst);
    memcpy(src, reverse ? cur->ether_dhost : cur->ether_shost, sizeof src);
    memcpy(out->ether_dhost, dst, sizeof dst);
    memcpy(out->ether_shost, src, sizeof src);
}

extern "C" void net_common_adjust_forward_mac(unsigned char *data, int /*topology_mode*/)
{
    // Back out of the device it came in on: return it to its sender.
    if (data == nullptr)
        return;
    auto *eth = reinterpret_cast<kova_ethernet_hdr *>(data);
    uint8_t tmp[KOVA_ETHER_ADDR_LEN];
    memcpy(tmp, eth->ether_dhost, sizeof tmp);
    memcpy(eth->ether_dhost, eth->ether_shost, sizeof tmp);
    memcpy(eth->ether_shost, tmp, sizeof tmp);
}
