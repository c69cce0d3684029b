// SPDX-License-Identifier: BSD-3-Clause
// A host written from the host interface alone: it includes nothing but the
// headers in include/, defines every host service and variable that the back
// end may import and nothing more, and loads the built library with
// dlopen(RTLD_NOW), so that a missing or extra import fails the load. Its list
// queue answers a take with a positive count and its locator trusts every
// frame, as a host's may: the back end must rely on neither being otherwise.
//
//   pio_iface_host LIBRARY CAPTURE WORKERS OUTDIR
//
// Replays CAPTURE (through the link OUTDIR/run/dumpfile) and writes the frames
// each worker received to OUTDIR/worker-N.pcap, in the order received; then
// one JSON line on stdout: frames per worker and what the host saw go wrong.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "KOVA_list_queue.h"
#include "KOVA_runtime_log.h"
#include "net/kova_net.h"
#include "packet_io.h"
#include "packet_io_services.h"
#include "stream_internal.h"

#define HOST_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int MAX_WORKERS = 128;

// What went wrong, as the host sees it; reported at the end.
std::atomic<long> queue_overlaps{0}; // two queue calls on one queue at once
std::atomic<long> bad_records{0};    // a record or callback argument out of line
std::atomic<int> clean_calls[MAX_WORKERS];

struct frame {
    struct timeval ts;
    std::vector<unsigned char> bytes;
};
// Each worker appends only to its own list; read after every worker stopped.
std::vector<frame> received[MAX_WORKERS];
int worker_count = 0;
std::string out_dir;

// ---- the list queue: a ring of fixed-size elements -----------------------------
struct host_queue {
    long capacity = 0;
    long count = 0, head = 0;
    int elem_len = 0;
    std::vector<unsigned char> ring;
    std::atomic<bool> busy{false};
};

// The back end serialises every call on a queue under its worker's lock: a
// call that finds another one inside the same queue is counted.
struct queue_call {
    host_queue *q;
    explicit queue_call(void *head) : q(static_cast<host_queue *>(head))
    {
        if (q != nullptr && q->busy.exchange(true, std::memory_order_acquire))
            queue_overlaps++;
    }
    ~queue_call()
    {
        if (q != nullptr)
            q->busy.store(false, std::memory_order_release);
    }
};

int write_pcap(const std::string &path, const std::vector<frame> &frames)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return -1;
    const uint32_t file_hdr[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 262144, 1};
    fwrite(file_hdr, sizeof file_hdr, 1, f);
    for (const frame &fr : frames) {
        const uint32_t rec[4] = {(uint32_t)fr.ts.tv_sec, (uint32_t)fr.ts.tv_usec, (uint32_t)fr.bytes.size(),
                                 (uint32_t)fr.bytes.size()};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    }
    return fclose(f) == 0 ? 0 : -1;
}

int on_packet(const raw_pkt_t *pkt, unsigned char dir, int thread_num)
{
    if (thread_num < 0 || thread_num >= worker_count || pkt == nullptr) {
        bad_records++;
        return 0;
    }
    if (pkt->magic_num != RAW_PKT_MAGIC_NUM || dir != IO_DIR_UP || pkt->raw_pkt_len != pkt->__lib_raw_pkt_len ||
        pkt->raw_pkt_data != pkt->__lib_raw_pkt_data || pkt->low_layer_type != ADDR_TYPE_MAC ||
        pkt->__lib_raw_pkt_len <= 14)
        bad_records++;
    const auto *p = static_cast<const unsigned char *>(pkt->raw_pkt_data);
    received[thread_num].push_back({pkt->raw_pkt_ts, std::vector<unsigned char>(p, p + pkt->raw_pkt_len)});
    return 0;
}

void on_exit()
{
    std::string json = "{\"workers\": [";
    for (int i = 0; i < worker_count; i++) {
        if (write_pcap(out_dir + "/worker-" + std::to_string(i) + ".pcap", received[i]) != 0) {
            fprintf(stderr, "iface_host: cannot write worker %d's frames: %s\n", i, strerror(errno));
            _exit(1);
        }
        json += std::string(i ? ", " : "") + "{\"frames\": " + std::to_string(received[i].size()) +
                ", \"clean_calls\": " + std::to_string(clean_calls[i].load()) + "}";
    }
    json += "], \"queue_overlaps\": " + std::to_string(queue_overlaps.load()) +
            ", \"bad_records\": " + std::to_string(bad_records.load()) + "}\n";
    fputs(json.c_str(), stdout);
    fflush(stdout);
    _exit(0);
}

template <typename F> F resolve(void *dl, const char *name)
{
    void *sym = dlsym(dl, name);
    if (sym == nullptr) {
        fprintf(stderr, "iface_host: the back end has no %s\n", name);
        exit(1);
    }
    return reinterpret_cast<F>(sym);
}

} // namespace

// ---- host variables ---------------------------------------------------------------
HOST_API void *g_vorn_log_handle;
void *g_vorn_log_handle = nullptr;
HOST_API int g_vorn_log_level;
int g_vorn_log_level = 30;
HOST_API int g_PollingFunNum;
int g_PollingFunNum = 0;
HOST_API int g_use_KOVA_sleep_sw;
int g_use_KOVA_sleep_sw = 1;

// ---- support library ------------------------------------------------------------------
HOST_API KOVA_lqueue_head KOVA_lqueue_create(int, long max_elem)
{
    if (max_elem < 1)
        return nullptr;
    auto *q = new (std::nothrow) host_queue;
    if (q != nullptr)
        q->capacity = max_elem;
    return q;
}

HOST_API int KOVA_lqueue_join_tail(KOVA_lqueue_head head, const void *data, int len)
{
    queue_call call(head);
    host_queue *q = call.q;
    if (q == nullptr || data == nullptr || len <= 0)
        return KOVA_QUEUE_RET_ARG_ERR;
    if (q->ring.empty()) {
        q->elem_len = len;
        try {
            q->ring.resize((size_t)q->capacity * (size_t)len);
        } catch (const std::exception &) {
            return KOVA_QUEUE_RET_MEM_FULL;
        }
    }
    if (len != q->elem_len)
        return KOVA_QUEUE_RET_LEN_ERR;
    if (q->count == q->capacity)
        return KOVA_QUEUE_RET_NUM_FULL;
    memcpy(&q->ring[(size_t)((q->head + q->count) % q->capacity) * (size_t)len], data, (size_t)len);
    q->count++;
    return KOVA_QUEUE_RET_OK;
}

HOST_API long KOVA_lqueue_get_count(KOVA_lqueue_head head)
{
    queue_call call(head);
    if (call.q == nullptr)
        return KOVA_QUEUE_RET_ARG_ERR;
    return call.q->count;
}

// A successful take answers with the number of elements it took.
HOST_API int KOVA_lqueue_get_head(KOVA_lqueue_head head, void *data, long *len)
{
    queue_call call(head);
    host_queue *q = call.q;
    if (q == nullptr || data == nullptr || len == nullptr)
        return KOVA_QUEUE_RET_ARG_ERR;
    if (q->count == 0)
        return KOVA_QUEUE_RET_QEMPTY;
    if (*len < q->elem_len)
        return KOVA_QUEUE_RET_LEN_ERR;
    memcpy(data, &q->ring[(size_t)q->head * (size_t)q->elem_len], (size_t)q->elem_len);
    *len = q->elem_len;
    q->head = (q->head + 1) % q->capacity;
    q->count--;
    return 1;
}

HOST_API void KOVA_sleep(void) { usleep(1); }

// Trusts the frame to hold every header it announces: no length, no limit on
// the tags.
HOST_API const void *KOVA_net_jump_to_layer(const void *frame, int from_layer, int to_layer)
{
    const auto *f = static_cast<const unsigned char *>(frame);
    if (f == nullptr || from_layer != ADDR_TYPE_MAC)
        return nullptr;
    const unsigned want = to_layer == __ADDR_TYPE_IP_PAIR_V4 ? 0x0800 : to_layer == __ADDR_TYPE_IP_PAIR_V6 ? 0x86dd : 0;
    const unsigned version = want == 0x0800 ? 4 : 6;
    size_t off = 12;
    unsigned type = (unsigned)(f[off] << 8 | f[off + 1]);
    while (type == 0x8100 || type == 0x88a8) {
        off += 4;
        type = (unsigned)(f[off] << 8 | f[off + 1]);
    }
    if (want == 0 || type != want || (f[off + 2] >> 4) != version)
        return nullptr;
    return f + off + 2;
}

HOST_API int KOVA_handle_runtime_log(void *, int level, const char *module, const char *tag, const char *fmt, ...)
{
    fprintf(stderr, "log %d %s %s: ", level, module, tag);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return 0;
}

// ---- host program services ------------------------------------------------------------
HOST_API int bind_thread_to_cpuid(int) { return 0; }
HOST_API void timestamp_record_lib(const raw_pkt_t *pkt)
{
    if (pkt == nullptr || pkt->magic_num != RAW_PKT_MAGIC_NUM)
        bad_records++;
}
HOST_API void timestamp_record(int level, const raw_pkt_t *pkt, int)
{
    if (level != 1 || pkt == nullptr)
        bad_records++;
}
HOST_API void idle_polling_call(int) {}
HOST_API void packet_io_clean_thread_context(int thread_num)
{
    if (thread_num < 0 || thread_num >= worker_count)
        bad_records++;
    else
        clean_calls[thread_num]++;
}
HOST_API void net_common_build_send_mac(unsigned char *, const void *, int, int, int) {}
HOST_API void net_common_adjust_forward_mac(unsigned char *, int) {}
HOST_API int sendpacket_do_checksum(unsigned char *, int, int) { return 0; }

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s LIBRARY CAPTURE WORKERS OUTDIR\n", argv[0]);
        return 2;
    }
    worker_count = atoi(argv[3]);
    out_dir = argv[4];
    std::string capture = argv[2];
    if (capture[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return 1;
        capture = std::string(cwd) + "/" + capture;
    }
    const std::string run_dir = out_dir + "/run";
    if (mkdir(run_dir.c_str(), 0700) != 0 || symlink(capture.c_str(), (run_dir + "/dumpfile").c_str()) != 0 ||
        chdir(run_dir.c_str()) != 0) {
        fprintf(stderr, "iface_host: cannot prepare %s: %s\n", run_dir.c_str(), strerror(errno));
        return 1;
    }

    void *dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        fprintf(stderr, "iface_host: %s\n", dlerror());
        return 1;
    }
    // The back end writes its console lines to stdout; this host's report is
    // the last line there.
    if (resolve<decltype(&dl_io_set_cap_mode)>(dl, "dl_io_set_cap_mode")(CAP_MODEL_PCAP_DUMPFILE) != 0 ||
        resolve<decltype(&dl_io_set_work_thread_num)>(dl, "dl_io_set_work_thread_num")(worker_count) != 0 ||
        // A short queue: the capture thread meets full queues and waits.
        resolve<decltype(&dl_io_set_cap_buf_queue)>(dl, "dl_io_set_cap_buf_queue")(64) != 0 ||
        resolve<decltype(&dl_io_register_cb)>(dl, "dl_io_register_cb")(on_packet) != 0 ||
        resolve<decltype(&dl_io_register_exit_cb)>(dl, "dl_io_register_exit_cb")(on_exit) != 0) {
        fprintf(stderr, "iface_host: a setting was refused\n");
        return 1;
    }
    if (resolve<decltype(&dl_io_init)>(dl, "dl_io_init")(argc, argv) != 0) {
        fprintf(stderr, "iface_host: dl_io_init failed\n");
        return 1;
    }
    resolve<decltype(&dl_io_run)>(dl, "dl_io_run")();
    return 1; // dl_io_run never returns
}
