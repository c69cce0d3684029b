// SPDX-License-Identifier: BSD-3-Clause
// The worker pool: one thread, queue, lock pair and forwarding socket per
// worker; the one hand-off into a worker's queue; the control elements that
// idle or stop the workers; forwarding of accepted frames in the serial
// topologies. A worker takes a batch per lock, runs the callbacks outside it,
// and after frames watches its queue briefly before it sleeps.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "KOVA_runtime_log.h"
#include "packet_io_services.h"
#include "pio_capture.h"
#include "pio_transmit.h"

constinit pcap_work_thread_t work_thread_pool[PIO_MAX_WORKERS] = {};
constinit pio_current_pkt_t pio_current_pkt[PIO_MAX_WORKERS] = {};

// The worker count, 1 to 128: the setter refuses anything else, and
// pcap_create_work_thread checks it once before it creates anything.
static int pool_size() { return g_pcap_work_thread_num; }

// A worker's forwarding address; a name that does not fit whole would name
// another device.
static void dev_addr_whole_or_exit(struct sockaddr *addr, const char *dev_name)
{
    if (!pio_dev_addr(addr, dev_name, 0))
        pio_fatal(PIO_MSG_AS_IS, "cap device name is too long!\n");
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

// The queue lock is held for a few dozen nanoseconds per hand-off or take:
// an adaptive mutex spins briefly before it sleeps in the kernel, so that a
// contended lock rarely costs its holder a futex wake-up at the unlock.
static void init_queue_mutex(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

bool pio_workers_hold_elements(void)
{
    const int count = pool_size();
    for (int i = 0; i < count; i++) {
        const pcap_work_thread_t *w = &work_thread_pool[i];
        // Acquire pairs with the worker's release-store after its callbacks.
        if (w->finished.load(std::memory_order_acquire) != w->handed.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Why the last wake descriptor could not be had (0: it could).
static int wake_fd_errno = 0;

bool pio_worker_queue_init(int i)
{
    wake_fd_errno = 0;
    pcap_work_thread_t *w = &work_thread_pool[i];
    w->thread_num = (short)i;
    pthread_cond_init(&w->cond, nullptr);
    init_queue_mutex(&w->mutex);
    w->sleeping = false;
    w->hold_limit = (long)g_pcap_buf_queue_num + 2;
    w->handed.store(0, std::memory_order_relaxed);
    w->finished.store(0, std::memory_order_relaxed);
    w->placed.store(0, std::memory_order_relaxed);
    w->wake_fd = -1;
    if (pio_rtc_active()) {
        w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->wake_fd < 0) {
            wake_fd_errno = errno;
            return false;
        }
    }
    w->pkt_queue = KOVA_lqueue_create(0, g_pcap_buf_queue_num + 1L);
    // Without a queue (a negative depth) the worker could never be fed and
    // every notification would wait for it for ever. The same holds for a
    // queue whose storage cannot be had (a depth too large for memory): one
    // element in and out now makes the queue take its storage, so that such a
    // depth ends the start-up instead of a replay that waits for ever, or a
    // live capture that drops every frame.
    return w->pkt_queue != nullptr && queue_takes_elements(w);
}

// In the serial topologies, which forward every frame the callback
// accepts, each worker opens its own packet socket, on its own thread, and
// creation waits for all of them. The bind to the loopback device makes the
// kernel wait for a grace period (it unhooks the socket from every device
// first), tens of milliseconds each: opened one after the other, 128
// sockets took seconds; opened side by side, the waits overlap. Elsewhere
// (a replay, a passive capture) nothing is sent unless the host forwards a
// frame itself: the worker's socket is opened at its first dl_forward_pkt,
// so that reading a file needs no privilege (a host's transmit handles are
// its own call).
namespace {
pthread_mutex_t pool_start_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pool_start_cond = PTHREAD_COND_INITIALIZER;
int sockets_tried = 0; // workers that have tried to open their socket
int socket_errno = 0;  // the first failure's
} // namespace

// The worker's socket word: -1 until opened; set once (a host's forward
// may open it while the worker itself runs).
static std::atomic_ref<int> socket_of(pcap_work_thread_t *w) { return std::atomic_ref<int>(w->sd_raw_eth); }

// Worker w's forwarding socket, opened now if it is not yet; -1 when it
// cannot be had.
static int forward_socket(pcap_work_thread_t *w)
{
    int fd = socket_of(w).load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    const int made = pio_open_send_socket();
    if (made < 0)
        return -1;
    if (socket_of(w).compare_exchange_strong(fd, made, std::memory_order_acq_rel))
        return made;
    close(made); // another thread's call opened it first
    return fd;
}

// On worker w's thread, before it takes an element: false when the socket
// that a serial topology needs cannot be had (creation then ends the
// process).
static bool open_own_socket(pcap_work_thread_t *w)
{
    const bool forwards = (g_pcap_topology_mode & TOPOLOGY_SERIAL_BIT) != 0;
    const int fd = forwards ? forward_socket(w) : -1;
    const int err = forwards && fd < 0 ? errno : 0;
    if (err == 0) {
        // Release: a dl_forward_pkt that sees RUNNING (acquire) also sees the
        // socket, and the addresses set before this thread was created.
        w->op_status.store(WORK_STATUS_RUNNING, std::memory_order_release);
    }
    pthread_mutex_lock(&pool_start_lock);
    sockets_tried++;
    if (err != 0 && socket_errno == 0)
        socket_errno = err;
    pthread_cond_signal(&pool_start_cond);
    pthread_mutex_unlock(&pool_start_lock);
    return err == 0;
}

// Lets go of worker w's packet socket once it has stopped: the descriptor
// then reads /dev/null, so that it never names another file and a late send
// fails. The kernel waits for a grace period to free each packet socket; at
// the end of the process it frees them one after the other (seconds for 128
// workers), here all workers at once. Without a descriptor to spare the
// socket stays.
void pio_worker_let_go_of_socket(pcap_work_thread_t *w)
{
    pio_burst_let_go(w->thread_num);
    const int fd = socket_of(w).load(std::memory_order_acquire);
    if (fd < 0)
        return;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return;
    dup3(null, fd, O_CLOEXEC);
    close(null);
}

int pcap_create_work_thread(void)
{
    const int count = pool_size();
    if (count < 1 || count > PIO_MAX_WORKERS)
        PIO_FATAL_AT("worker count %d outside 1..%d\n", count, PIO_MAX_WORKERS);
    pthread_mutex_lock(&pool_start_lock);
    sockets_tried = 0;
    socket_errno = 0;
    pthread_mutex_unlock(&pool_start_lock);
    for (int i = 0; i < count; i++) {
        pcap_work_thread_t *w = &work_thread_pool[i];
        socket_of(w).store(-1, std::memory_order_relaxed); // none yet (0 would name standard input)
        dev_addr_whole_or_exit(&w->sock_addr_up, g_pcap_up_dev_name);
        dev_addr_whole_or_exit(&w->sock_addr_down, g_pcap_down_dev_name);
        if (!pio_worker_queue_init(i)) {
            if (wake_fd_errno != 0)
                pio_fatal_error("Can't create worker %d's wake descriptor (eventfd), %s%s", i, strerror(wake_fd_errno),
                                wake_fd_errno == EMFILE || wake_fd_errno == ENFILE
                                    ? ": raise the open-file limit (ulimit -n) or use fewer workers"
                                    : "");
            PIO_FATAL_AT("create work queue error, depth %d\n", g_pcap_buf_queue_num);
        }
        // A worker that cannot start would never take its queue: every frame
        // dispatched to it, and the end of a replay, would wait for ever.
        int rc = pthread_create(&w->work_tid, nullptr, __pcap_work_thread, &w->thread_num);
        if (rc != 0)
            PIO_FATAL_AT("create work thread %d error, %s\n", i, strerror(rc));
    }
    pthread_mutex_lock(&pool_start_lock);
    while (sockets_tried < count)
        pthread_cond_wait(&pool_start_cond, &pool_start_lock);
    const int err = socket_errno;
    pthread_mutex_unlock(&pool_start_lock);
    if (err != 0)
        PIO_FATAL_AT("socket raw eth error, %s\n", strerror(err));
    return 0;
}

// Waits for signals for ever: a stopped worker keeps its thread until the
// process ends.
[[noreturn]] static void suspend_for_good()
{
    for (;;)
        pause();
}

// Watches the worker's hand-off count for up to watch_ns after its queue ran
// empty; true when something new came in meanwhile.
static bool spin_for_work(pcap_work_thread_t *w, uint64_t seen, uint64_t since, uint64_t watch_ns)
{
    if (watch_ns == 0)
        return false;
    const uint64_t until = since + watch_ns;
    for (;;) {
        for (int i = 0; i < 64; i++) {
            // Acquire pairs with the release in pio_hand_off.
            if (w->handed.load(std::memory_order_acquire) != seen)
                return true;
            pio_cpu_relax();
        }
        if (pio_monotonic_ns() >= until)
            return false;
    }
}

// Takes what the queue holds, up to max elements, under one lock; with block
// set, an empty queue is first waited for. *seen receives the hand-off count
// as of the take, *more whether the queue still holds elements.
int pio_worker_take(pcap_work_thread_t *w, pkt_queue_t *out, int max, bool block, uint64_t *seen, bool *more)
{
    pthread_mutex_lock(&w->mutex);
    // A negative count is a queue error, not an element: wait rather than spin.
    if (block) {
        while (KOVA_lqueue_get_count(w->pkt_queue) <= 0 && !pio_process_ending()) {
            // Never asleep on wakes handed on to it: the chain's head is
            // signalled under this lock after the bits are set, so either
            // this look sees them or the signal finds the wait.
            if (pio_wake_chain_pending()) {
                pthread_mutex_unlock(&w->mutex);
                pio_wake_chain_serve();
                pthread_mutex_lock(&w->mutex);
                continue;
            }
            w->sleeping = true;
            pthread_cond_wait(&w->cond, &w->mutex);
            w->sleeping = false;
        }
    }
    long count = KOVA_lqueue_get_count(w->pkt_queue);
    int n = 0;
    while (n < max && n < count) {
        long len = PKT_QUEUE_ELEM_LEN;
        // Any non-negative result is a take.
        if (KOVA_lqueue_get_head(w->pkt_queue, &out[n], &len) < 0)
            break;
        n++;
    }
    *seen = w->handed.load(std::memory_order_relaxed);
    *more = count > n;
    pthread_mutex_unlock(&w->mutex);
    return n;
}

void pio_worker_call_back(int index, raw_pkt_t *pkt, unsigned char dir)
{
    // The frame's own address and length, before the host sees the record.
    const unsigned char *const frame = static_cast<const unsigned char *>(pkt->__lib_raw_pkt_data);
    const int frame_len = pkt->__lib_raw_pkt_len;
    pio_current_pkt[index].hdr = (kova_ethernet_hdr *)frame;
    pio_current_pkt[index].route_dir = dir;
    timestamp_record(TS_LEVEL_WORK, pkt, index);

    int verdict = 0;
    // Acquire pairs with the release-store of dl_io_register_cb.
    PACKET_IO_CB_T cb = g_pcap_work_fun.load(std::memory_order_acquire);
    if (cb != nullptr)
        verdict = cb(pkt, dir, index);
    if (pio_topology_is_serial(g_pcap_topology_mode) && verdict == 1)
        pio_burst_forward(index, const_cast<unsigned char *>(frame), frame_len, dir, pio_burst_frames_stay(index));
}

// The frame's copy goes back to the store once its burst is sent: frames
// that stay are released after the flush, in the order they came.
static void release(int index, pkt_queue_t *elem)
{
    const raw_pkt_t *pkt = &elem->raw_pkt;
    pio_frame_release(elem->capture, index, const_cast<void *>(pkt->__lib_raw_pkt_data),
                      (size_t)pkt->__lib_raw_pkt_len);
}

static void deliver(int index, pkt_queue_t *elem)
{
    pio_worker_call_back(index, &elem->raw_pkt, elem->route_dir);
    if (!pio_burst_frames_stay(index)) {
        pio_burst_flush(index);
        release(index, elem);
    }
}

// Sends worker index's burst and releases the frames of batch[from, to)
// that it forwarded from (every data element among them).
static void flush_and_release(int index, pkt_queue_t *batch, int from, int to)
{
    pio_burst_flush(index);
    for (int i = from; i < to; i++)
        if (batch[i].op_flag != PKT_OP_IDLE && batch[i].op_flag != PKT_OP_EXIT)
            release(index, &batch[i]);
}

// An idle element runs the host's idle hook; an exit element stops the
// worker for good, once it has cleared its context and let go of its
// sockets. False for a data element.
static bool run_control(int index, const pkt_queue_t *elem)
{
    if (elem->op_flag == PKT_OP_IDLE) {
        idle_polling_call(index);
        return true;
    }
    if (elem->op_flag != PKT_OP_EXIT)
        return false;
    pcap_work_thread_t *w = &work_thread_pool[index];
    packet_io_clean_thread_context(index);
    pio_message(PIO_MSG_INFO, "free_thread_context success, tid:%d", index);
    pio_worker_let_go_of_socket(w);
    pio_thread_done(index);
    // Pairs with the acquire-load in wait_all_work_thread: the exit callback
    // then sees everything this worker did.
    w->op_status.store(WORK_STATUS_EXITED, std::memory_order_release);
    suspend_for_good();
}

void pio_worker_run(int index, pkt_queue_t *elem)
{
    // Run to completion: a frame of the queue is sent and released at once
    // (the worker's bursts are its reads of its sockets).
    if (!run_control(index, elem))
        deliver(index, elem);
}

void *__pcap_work_thread(void *arg)
{
    const int index = *static_cast<const short *>(arg);
    pcap_work_thread_t *w = &work_thread_pool[index];

    // "vorn_pkt_process" is one character over the kernel's 15; keep what fits.
    pthread_setname_np(pthread_self(), "vorn_pkt_proces");
    // Until the hand-off loop below, frames must be copied to be sent later
    // (run to completion calls back on ring slots).
    pio_burst_worker_starts(index, false);
    if (!open_own_socket(w))
        pio_stop_here();
    pio_thread_running(index);
    bind_thread_to_cpuid(index + 1);
    // Where the host's binding put this worker, for the capture threads to
    // keep off (pio_capture_cpus). Release pairs with pio_workers_cpus.
    const bool looked = sched_getaffinity(0, sizeof w->cpus, &w->cpus) == 0;
    w->placed.store(looked ? 1 : -1, std::memory_order_release);
    if (pio_rtc_active())
        pio_rtc_worker(index);
    // The queue's copies stay until the batch's burst is sent.
    pio_burst_worker_starts(index, true);

    const int max = pio_batch_elems();
    pkt_queue_t batch[PIO_BATCH_MAX];
    uint64_t finished = 0;
    // After a batch of frames more are likely to follow at once: watch the
    // queue briefly before sleeping. After idle elements alone (a quiet link)
    // sleep at once, so that an idle back end stays idle.
    bool block = true;
    pio_watch_t watch;
    watch.limit_ns = pio_spin_ns > 0 ? (uint64_t)pio_spin_ns : 0;
    // When the queue last ran empty after frames; 0: it has not since the
    // last arrival.
    uint64_t idle_since = 0;
    for (;;) {
        if (pio_process_ending()) {
            pio_worker_let_go_of_socket(w);
            pio_thread_stop_for_end();
        }
        uint64_t seen;
        bool more;
        int n = pio_worker_take(w, batch, max, block, &seen, &more);
        // Wakes handed on by a capture thread go out before this batch's
        // callbacks, which may take long (serving an empty chain is a look
        // at each of its words).
        pio_wake_chain_serve();
        if (idle_since != 0 && n > 0) {
            watch.arrived_after(pio_monotonic_ns() - idle_since);
            idle_since = 0;
        }
        bool had_data = false;
        // The batch's frames from here on are in the burst (or were refused),
        // not yet released.
        int unreleased = 0;
        for (int i = 0; i < n; i++) {
            pkt_queue_t *elem = &batch[i];
            if (elem->op_flag == PKT_OP_IDLE || elem->op_flag == PKT_OP_EXIT) {
                // What the burst holds leaves before the hook runs or the
                // worker stops.
                flush_and_release(index, batch, unreleased, i);
                unreleased = i + 1;
                run_control(index, elem);
                continue;
            }
            had_data = true;
            deliver(index, elem);
        }
        flush_and_release(index, batch, unreleased, n);
        // Release pairs with the producer's acquire in pio_hand_off: the room
        // it sees follows the frames released above.
        finished += (uint64_t)n;
        w->finished.store(finished, std::memory_order_release);
        // Block on the next take unless the queue still holds elements or
        // something came in while watching it.
        block = !more;
        if (block && had_data) {
            idle_since = pio_monotonic_ns();
            block = !spin_for_work(w, seen, idle_since, watch.budget_ns());
        }
    }
}

void pio_notify_workers(char op_flag, int first, int step)
{
    pkt_queue_t elem;
    memset(&elem, 0, sizeof elem);
    elem.op_flag = op_flag;

    const int count = pool_size();
    for (int i = first; i < count; i += step)
        while (pio_hand_off(i, &elem, 1) != 1) {
            if (pio_process_ending())
                return; // the workers have stopped for good
            KOVA_sleep();
        }
}

void pio_wake_workers_for_end(void)
{
    const int count = pool_size();
    for (int i = 0; i < count; i++) {
        pcap_work_thread_t *w = &work_thread_pool[i];
        if (w->wake_fd >= 0) {
            const uint64_t one = 1;
            while (write(w->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
        pthread_mutex_lock(&w->mutex);
        pthread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->mutex);
    }
}

void __pcap_nodify_work_thread(char op_flag) { pio_notify_workers(op_flag, 0, 1); }

void pio_wait_workers_exited(void)
{
    const int count = pool_size();
    for (int i = 0; i < count; i++)
        // Acquire pairs with the worker's release-store of EXITED.
        while (work_thread_pool[i].op_status.load(std::memory_order_acquire) != WORK_STATUS_EXITED) {
            if (pio_process_ending())
                pio_thread_stop_for_end();
            pio_cpu_relax();
        }
}

bool pio_workers_cpus(cpu_set_t *out, uint64_t wait_ns)
{
    CPU_ZERO(out);
    const uint64_t until = pio_monotonic_ns() + wait_ns;
    const int count = pool_size();
    for (int i = 0; i < count; i++) {
        const pcap_work_thread_t *w = &work_thread_pool[i];
        int placed;
        // Acquire pairs with the worker's release-store after its look.
        while ((placed = w->placed.load(std::memory_order_acquire)) == 0) {
            if (pio_monotonic_ns() >= until)
                return false;
            usleep(100);
        }
        if (placed < 0)
            return false;
        CPU_OR(out, out, &w->cpus);
    }
    return true;
}

void wait_all_work_thread(void)
{
    pio_wait_workers_exited();
    pio_message(PIO_MSG_INFO, "clear all context success.");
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
    // What this worker's burst holds leaves first: the pair's order holds
    // across the host's own sends.
    if (pio_burst_mine(thread_num))
        pio_burst_flush(thread_num);

    // The frame this worker is delivering is its own copy (or, run to
    // completion, its slot of the ring, its own until the callback returns),
    // which it may write: a checksum that the sender left to its device is
    // finished here, or the far end drops the frame. Frames the host built
    // go as given.
    if (data == (const unsigned char *)pio_current_pkt[thread_num].hdr && data_len > 0)
        pio_forward_csum_complete(const_cast<unsigned char *>(data), (size_t)data_len);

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

    const int fd = forward_socket(w);
    return fd < 0 ? -1 : pio_send_retrying(fd, data, data_len, addr);
}
