// Packet intake: the per-frame handler that the capture threads give
// libpcap. Length check, worker choice, copy, packet record, append to the
// worker's queue; a full queue drops and counts in live capture and waits in
// replay; library drop statistics are sampled here on request.
#include <string.h>
#include <unistd.h>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pcap_module.h"

int pcap_raw_pkt_check(const struct pcap_pkthdr *hdr)
{
    // Nothing beyond an Ethernet header: nothing to dispatch or analyse.
    return hdr->caplen <= (bpf_u_int32)PIO_ETH_HDR_LEN ? -1 : 0;
}

// One attempt of the producer protocol: append under the worker's lock and
// signal after the unlock, only when the element went in.
static int append_to_worker(unsigned int t, const pkt_queue_t *elem)
{
    pcap_work_thread_t *w = &work_thread_pool[t];
    pio_lock_worker(w);
    int r = KOVA_lqueue_join_tail(w->pkt_queue, elem, PKT_QUEUE_ELEM_LEN);
    pthread_mutex_unlock(&w->mutex);
    if (r == 0)
        pthread_cond_signal(&w->cond);
    return r;
}

static void replay_pause()
{
    if (g_use_KOVA_sleep_sw)
        KOVA_sleep();
    else
        usleep(1);
}

static void store_lib_drops(unsigned char dir)
{
    struct pcap_stat st;
    memset(&st, 0, sizeof st);
    pcap_t *handle = dir == IO_DIR_UP ? pcap_up_handle : pcap_down_handle;
    if (handle != nullptr && pcap_stats(handle, &st) == 0) {
        // libpcap's counters are 32-bit and wrap; their sum wraps alike.
        uint32_t sum = (uint32_t)st.ps_drop + (uint32_t)st.ps_ifdrop;
        (dir == IO_DIR_UP ? pcap_lib_drop_up_num : pcap_lib_drop_down_num)
            .store((int64_t)sum, std::memory_order_relaxed);
    }
}

static void sample_lib_drops(unsigned char dir)
{
    store_lib_drops(dir);
    get_pcap_lib_drop_flag.store(0, std::memory_order_relaxed);
}

void pio_serve_lib_drop_request(unsigned char dir, uint32_t *served)
{
    const uint32_t seq = pcap_lib_drop_request_seq.load(std::memory_order_relaxed);
    if (seq == *served)
        return;
    *served = seq;
    store_lib_drops(dir);
}

void __pcap_pkt_handle(u_char *user, const struct pcap_pkthdr *hdr, const u_char *data)
{
    if (pcap_raw_pkt_check(hdr) < 0)
        return;
    const unsigned char dir = *user;
    const bool replay = g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE;
    const int caplen = (int)hdr->caplen;

    unsigned int t = __pcap_dispatch_thread(data, hdr->caplen);
    if (replay)
        process_bar_print(caplen);

    // In-line, a worker forwards what it is given: a frame that libpcap cut
    // short would leave cut. The in-line handles' snapshot is larger than
    // any MTU, so this is rare; such a frame counts as dropped.
    if (!replay && hdr->caplen < hdr->len && pio_topology_is_serial(g_pcap_topology_mode)) {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
        if (get_pcap_lib_drop_flag.load(std::memory_order_relaxed) != 0)
            sample_lib_drops(dir);
        return;
    }

    // A replayed frame is never lost, not even to a failed allocation: wait
    // for memory as for room in the queue. A live frame that cannot be
    // copied is dropped and counted like one that meets a full queue.
    void *copy = pio_frame_alloc((size_t)caplen);
    while (copy == nullptr && replay) {
        replay_pause();
        copy = pio_frame_alloc((size_t)caplen);
    }

    if (copy != nullptr) {
        memcpy(copy, data, (size_t)caplen);
        pkt_queue_t elem;
        memset(&elem, 0, sizeof elem);
        elem.raw_pkt.magic_num = RAW_PKT_MAGIC_NUM;
        elem.raw_pkt.low_layer_type = (addr_type_t)g_pcap_cap_level.load(std::memory_order_relaxed);
        elem.raw_pkt.__lib_raw_pkt_len = caplen;
        elem.raw_pkt.raw_pkt_len = caplen;
        elem.raw_pkt.hd_hash = 0;
        elem.raw_pkt.__lib_raw_pkt_data = copy;
        elem.raw_pkt.raw_pkt_data = copy;
        elem.raw_pkt.raw_pkt_ts = hdr->ts;
        elem.raw_pkt.io_lib_pkt_reference = copy;
        elem.route_dir = dir;
        elem.op_flag = PKT_OP_DATA;

        timestamp_record_lib(&elem.raw_pkt);

        if (replay) {
            while (append_to_worker(t, &elem) != 0)
                replay_pause();
        } else if (append_to_worker(t, &elem) != 0) {
            // Two capture threads may count for one worker at once.
            pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
            pio_frame_free(copy);
        }
    } else {
        pcap_app_drop_num[t].num.fetch_add(1, std::memory_order_relaxed);
    }

    if (get_pcap_lib_drop_flag.load(std::memory_order_relaxed) != 0)
        sample_lib_drops(dir);
}
