// The worker pool: one thread, queue, lock pair and forwarding socket per
// worker; the control elements that idle or stop the workers; forwarding of
// accepted frames in the serial topologies.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pcap_module.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

constinit pcap_work_thread_t work_thread_pool[PIO_MAX_WORKERS] = {};
constinit kova_ethernet_hdr *raw_pkt_hdr[PIO_MAX_WORKERS] = {};
constinit unsigned char raw_pkt_route_dir[PIO_MAX_WORKERS] = {};

// The worker count, 1 to 128: the setter refuses anything else, and
// pcap_create_work_thread checks it once before it creates anything.
static int pool_size() { return g_pcap_work_thread_num; }

// Copies a device name into the 14-byte data field of a packet-socket
// address; a name that does not fit whole would name another device.
static void dev_addr_whole_or_exit(struct sockaddr *addr, const char *dev_name)
{
    int n = snprintf(addr->sa_data, sizeof addr->sa_data, "%s", dev_name);
    if (n >= (int)sizeof addr->sa_data) {
        printf("cap device name is too long!\n");
        fflush(stdout);
        exit(EXIT_FAILURE);
    }
}

// One element in and out of a new queue, with the worker's lock held as for
// every queue call: a queue that cannot hold even one element (its storage
// cannot be had) would make a replay wait for ever. Only what every host
// queue promises is relied on: an append of 0 went in, a take that is not
// negative took it, and the count is then 0.
static bool queue_takes_elements(pcap_work_thread_t *w)
{
    pkt_queue_t probe;
    memset(&probe, 0, sizeof probe);
    long len = PKT_QUEUE_ELEM_LEN;
    pthread_mutex_lock(&w->mutex);
    bool ok = KOVA_lqueue_join_tail(w->pkt_queue, &probe, PKT_QUEUE_ELEM_LEN) == 0 &&
              KOVA_lqueue_get_head(w->pkt_queue, &probe, &len) >= 0 && KOVA_lqueue_get_count(w->pkt_queue) == 0;
    pthread_mutex_unlock(&w->mutex);
    return ok;
}

int pcap_create_work_thread(void)
{
    const int count = pool_size();
    if (count < 1 || count > PIO_MAX_WORKERS) {
        printf("%s:%d, worker count %d outside 1..%d\n", __FILE_NAME__, __LINE__, count, PIO_MAX_WORKERS);
        fflush(stdout);
        exit(EXIT_FAILURE);
    }
    for (int i = 0; i < count; i++) {
        pcap_work_thread_t *w = &work_thread_pool[i];
        w->thread_num = (short)i;
        pthread_cond_init(&w->cond, nullptr);
        pthread_mutex_init(&w->mutex, nullptr);

        w->sd_raw_eth = pio_open_send_socket();
        if (w->sd_raw_eth < 0) {
            printf("%s:%d, socket raw eth error, %s\n", __FILE_NAME__, __LINE__, strerror(errno));
            fflush(stdout);
            exit(EXIT_FAILURE);
        }
        dev_addr_whole_or_exit(&w->sock_addr_up, g_pcap_up_dev_name);
        dev_addr_whole_or_exit(&w->sock_addr_down, g_pcap_down_dev_name);

        // Release: a dl_forward_pkt that sees RUNNING (acquire) also sees the
        // socket and addresses above.
        w->op_status.store(WORK_STATUS_RUNNING, std::memory_order_release);

        w->pkt_queue = KOVA_lqueue_create(0, g_pcap_buf_queue_num + 1L);
        // Without a queue (a negative depth) the worker could never be fed and
        // every notification would wait for it for ever. The same holds for a
        // queue whose storage cannot be had (a depth too large for memory):
        // one element in and out now makes the queue take its storage, so that
        // such a depth ends the start-up instead of a replay that waits for
        // ever, or a live capture that drops every frame.
        if (w->pkt_queue == nullptr || !queue_takes_elements(w)) {
            printf("%s:%d, create work queue error, depth %d\n", __FILE_NAME__, __LINE__,
                   g_pcap_buf_queue_num);
            fflush(stdout);
            exit(EXIT_FAILURE);
        }
        // A worker that cannot start would never take its queue: every frame
        // dispatched to it, and the end of a replay, would wait for ever.
        int rc = pthread_create(&w->work_tid, nullptr, __pcap_work_thread, &w->thread_num);
        if (rc != 0) {
            printf("%s:%d, create work thread %d error, %s\n", __FILE_NAME__, __LINE__, i, strerror(rc));
            fflush(stdout);
            exit(EXIT_FAILURE);
        }
    }
    return 0;
}

// Waits for signals for ever: a stopped worker keeps its thread until the
// process ends.
[[noreturn]] static void suspend_for_good()
{
    for (;;)
        pause();
}

void *__pcap_work_thread(void *arg)
{
    const int index = *static_cast<const short *>(arg);
    pcap_work_thread_t *w = &work_thread_pool[index];

    // "vorn_pkt_process" is one character over the kernel's 15; keep what fits.
    pthread_setname_np(pthread_self(), "vorn_pkt_proces");
    bind_thread_to_cpuid(index + 1);

    pkt_queue_t elem;
    for (;;) {
        pio_lock_worker(w);
        // A negative count is a queue error, not an element: wait rather than spin.
        while (KOVA_lqueue_get_count(w->pkt_queue) <= 0)
            pthread_cond_wait(&w->cond, &w->mutex);
        long len = PKT_QUEUE_ELEM_LEN;
        int taken = KOVA_lqueue_get_head(w->pkt_queue, &elem, &len);
        pthread_mutex_unlock(&w->mutex);
        if (taken < 0)
            continue;

        if (elem.op_flag == PKT_OP_IDLE) {
            idle_polling_call(index);
            continue;
        }
        if (elem.op_flag == PKT_OP_EXIT) {
            packet_io_clean_thread_context(index);
            printf("[Info]free_thread_context success, tid:%d\n", index);
            fflush(stdout);
            // Pairs with the acquire-load in wait_all_work_thread: the exit
            // callback then sees everything this worker did.
            w->op_status.store(WORK_STATUS_EXITED, std::memory_order_release);
            suspend_for_good();
        }

        raw_pkt_t *pkt = &elem.raw_pkt;
        raw_pkt_hdr[index] = (kova_ethernet_hdr *)pkt->__lib_raw_pkt_data;
        raw_pkt_route_dir[index] = elem.route_dir;
        timestamp_record(TS_LEVEL_WORK, pkt, index);

        int verdict = 0;
        // Acquire pairs with the release-store of dl_io_register_cb.
        PACKET_IO_CB_T cb = g_pcap_work_fun.load(std::memory_order_acquire);
        if (cb != nullptr)
            verdict = cb(pkt, elem.route_dir, index);
        if (pio_topology_is_serial(g_pcap_topology_mode) && verdict == 1)
            dl_forward_pkt(index, (const unsigned char *)pkt->__lib_raw_pkt_data, pkt->__lib_raw_pkt_len,
                           elem.route_dir);
        pio_frame_free(const_cast<void *>(pkt->__lib_raw_pkt_data));
    }
}

void __pcap_nodify_work_thread(char op_flag)
{
    pkt_queue_t elem;
    memset(&elem, 0, sizeof elem);
    elem.op_flag = op_flag;

    const int count = pool_size();
    for (int i = 0; i < count; i++) {
        pcap_work_thread_t *w = &work_thread_pool[i];
        for (;;) {
            pthread_mutex_lock(&w->mutex);
            int rc = KOVA_lqueue_join_tail(w->pkt_queue, &elem, PKT_QUEUE_ELEM_LEN);
            pthread_mutex_unlock(&w->mutex);
            if (rc == 0)
                break;
            KOVA_sleep();
        }
        pthread_cond_signal(&w->cond);
    }
}

void pio_wait_workers_exited(void)
{
    const int count = pool_size();
    for (int i = 0; i < count; i++)
        // Acquire pairs with the worker's release-store of EXITED.
        while (work_thread_pool[i].op_status.load(std::memory_order_acquire) != WORK_STATUS_EXITED)
            pio_cpu_relax();
}

void wait_all_work_thread(void)
{
    pio_wait_workers_exited();
    printf("[Info]clear all context success.\n");
    fflush(stdout);
    PACKET_IO_EXIT_CB_T exit_cb = g_pcap_exit_cb_fun.load(std::memory_order_acquire);
    if (exit_cb != nullptr)
        exit_cb();
}

PIO_EXPORT int dl_forward_pkt(int thread_num, const unsigned char *data, int data_len, unsigned char dir)
{
    // The host may pass any index: only a created worker has a socket.
    if (thread_num < 0 || thread_num >= pool_size())
        return -1;
    pcap_work_thread_t *w = &work_thread_pool[thread_num];
    // Acquire pairs with the release-store of RUNNING at creation.
    if (w->op_status.load(std::memory_order_acquire) == 0)
        return -1;
    if (data == nullptr || data_len < 0)
        return -1;

    const struct sockaddr *addr;
    if (g_pcap_topology_mode == TOPOLOGY_SERIAL_ONE_DEV) {
        // The rewrite touches both Ethernet addresses in place.
        if (data_len < PIO_ETH_HDR_LEN)
            return -1;
        net_common_adjust_forward_mac(const_cast<unsigned char *>(data), TOPOLOGY_SERIAL_ONE_DEV);
        addr = &w->sock_addr_up;
    } else {
        addr = dir == IO_DIR_UP ? &w->sock_addr_down : &w->sock_addr_up;
    }

    return pio_send_retrying(w->sd_raw_eth, data, data_len, addr);
}
