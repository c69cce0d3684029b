// SPDX-License-Identifier: BSD-3-Clause
// What the reference host's services record, for pktio and the tests.
#ifndef HOST_SERVICES_H
#define HOST_SERVICES_H

#include <stdint.h>

#include <atomic>

constexpr int HOST_MAX_WORKERS = 128;
constexpr int HOST_LATENCY_BUCKETS = 40; // bucket b: latency below 2^b microseconds

struct alignas(64) host_worker_stats {
    std::atomic<uint64_t> work_stamps{0};   // timestamp_record(TS_LEVEL_WORK, ...)
    std::atomic<uint64_t> idle_calls{0};    // idle_polling_call
    std::atomic<uint64_t> context_cleans{0}; // packet_io_clean_thread_context
    std::atomic<uint64_t> latency_us_hist[HOST_LATENCY_BUCKETS] = {};
};

extern host_worker_stats g_host_worker_stats[HOST_MAX_WORKERS];
// timestamp_record_lib calls so far, summed over the threads that made them.
uint64_t host_lib_stamps();
// Off by default: a replay's time stamps are the file's, not the clock's.
extern std::atomic<bool> g_host_latency_enabled;

// Optional hooks of the host program, run by the services of the same name.
extern void (*g_host_idle_hook)(int thread_num);
extern void (*g_host_clean_hook)(int thread_num);

// RFC 1071 one's-complement sum over len bytes, folded, not inverted.
uint32_t host_csum_add(uint32_t sum, const uint8_t *data, int len);
uint16_t host_csum_fold(uint32_t sum);

// Latency quantile (0..1) over all workers' histograms, in microseconds
// (the upper edge of the bucket); 0 when nothing was recorded.
double host_latency_quantile_us(double q);

#endif
