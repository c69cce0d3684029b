// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file packet_io.h
 * @brief The back end's interface as a host sees it: directions, capture
 * levels and modes, topologies, the callback types and every exported
 * function of `libpacket_io_pcap.so`.
 *
 * The order of a host's life (host-guide.md tells it at length):
 * 1. settings and registrations, on the host's thread, in any order, each
 *    optional: the `dl_io_set_*` functions, dl_io_register_cb(),
 *    dl_io_register_exit_cb();
 * 2. dl_io_init(), once: opens the capture source, creates the workers;
 * 3. dl_io_get_send_handle() for each worker that will transmit;
 * 4. dl_io_run(), once, on a thread that the host gives up for good: it
 *    starts the capture threads and never returns;
 * 5. the packet callback runs on the workers; at the end of a replay the
 *    exit callback runs, and that is where the host ends the process.
 *
 * Results: 0 for success and -1 for failure, or a count, a length or a
 * pointer (NULL on failure), as each function says. The setters print
 * nothing; the back end's messages go to standard output.
 *
 * Settings that the running system cannot follow (capture mode, topology,
 * worker count, queue depth, filter) are refused with -1 once dl_io_init()
 * has succeeded. The capture level, the device names (for transmit handles
 * made later) and both callbacks may change at any time.
 */
#ifndef PACKET_IO_H
#define PACKET_IO_H

#include "stream_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Direction of a frame: the device it was captured on. Carried as an
 *  unsigned byte. */
typedef enum {
    IO_DIR_UP = 0,   /**< captured on the up device (the only one outside topology 4114) */
    IO_DIR_DOWN = 1, /**< captured on the down device (topology 4114) */
} io_dir_t;

/** Capture level: copied unchanged into raw_pkt_t::low_layer_type of every
 *  frame; the back end itself always hands over whole Ethernet frames. The
 *  values are the addr_type_t numbers of the same name. */
typedef enum {
    __CAP_LEVEL_UNKNOW = 0, /**< no level */
    CAP_LEVEL_MAC = 4,      /**< Ethernet (the default; ::ADDR_TYPE_MAC) */
    CAP_LEVEL_IPV4 = 12,    /**< IPv4 (::__ADDR_TYPE_IP_PAIR_V4) */
    CAP_LEVEL_IPV6 = 13,    /**< IPv6 (::__ADDR_TYPE_IP_PAIR_V6) */
} cap_level_t;

/** Capture mode. Every value other than ::CAP_MODEL_PCAP_DUMPFILE means
 *  live capture. */
typedef enum {
    CAP_MODEL_PCAP_ONLINE = 1,   /**< live capture from the up device (and the down device in topology 4114); the default */
    CAP_MODEL_PCAP_DUMPFILE = 2, /**< replay of the capture file "./dumpfile" in the working directory */
} cap_mode_t;

/** Topology modes. The bit of value 2 marks the serial (in-line) ones, in
 *  which a frame that the packet callback accepts is forwarded. */
enum {
    /** Parallel: capture on the up device, nothing forwarded; replay allowed. */
    TOPOLOGY_PARALLEL = 33,
    /** Serial over two devices: capture on both (inbound only); an accepted
     *  frame leaves through the opposite device. No replay. */
    TOPOLOGY_SERIAL_TWO_DEV = 4114,
    /** Serial on one device: capture on the up device; an accepted frame goes
     *  back out of it with its Ethernet addresses adjusted by the host's
     *  net_common_adjust_forward_mac(). No replay. */
    TOPOLOGY_SERIAL_ONE_DEV = 4370,
    /** The default; behaves as ::TOPOLOGY_PARALLEL. */
    TOPOLOGY_PARALLEL_DEFAULT = 8209,
    /** The serial bit: set in 4114 and 4370. */
    TOPOLOGY_SERIAL_BIT = 2,
};

/**
 * @brief The packet callback: one call per frame, on a worker thread.
 *
 * Runs on worker @p thread_num, the same worker for every frame of one IP
 * address pair (both directions); a frame without an IP header goes to
 * worker 0. Frames reach a worker in the order they were captured. The
 * record and the frame it points to (raw_pkt_t::raw_pkt_data, of
 * raw_pkt_t::raw_pkt_len bytes) belong to the back end and are valid only
 * until the callback returns: copy what must outlive the call, and never
 * free them. Inside the callback the host may transmit with
 * dl_io_low_level_send(), dl_io_raw_pkt_send() and dl_forward_pkt(),
 * passing @p thread_num. While it runs, that worker's queue fills: in live
 * capture frames beyond the bound below are dropped and counted
 * (dl_io_get_app_drop_num()); a replay waits.
 *
 * How frames reach the callback (the hand-off):
 * - The capture thread collects a worker's frames and hands up to a batch
 *   of them over at once (batch = min(256, max(1, (depth + 1) / 4)) for the
 *   queue depth of dl_io_set_cap_buf_queue()); a worker takes up to a batch
 *   at once and calls back its frames one by one, in capture order.
 * - When a frame may reach its callback: live, once the capture thread's
 *   read ends (libpcap's ring is empty; in passive capture after the block
 *   timeout, see dl_io_init()) or its frame is 50 us older, in capture time,
 *   than the newest (1 ms from the block ring, which hands a block over at
 *   once); in a replay, within 0.5 ms of wall time
 *   of being read, whatever the frames after it do and however long another
 *   worker's callbacks take (a replay that waits for room for one worker
 *   hands the others their frames meanwhile), and at once at the end
 *   of the file and before a read of a stream (a FIFO, standard input)
 *   waits for its writer. A worker that has nothing to do sleeps; one whose
 *   frames come faster than every 20 us watches its queue instead. After a
 *   read of the block ring the capture thread wakes one sleeping worker,
 *   which wakes the others before its own callbacks (the capture thread
 *   does it after 0.2 ms where that worker has not).
 * - The queue depth's bound: at most depth + 2 + batch frames wait for one
 *   worker at any time (depth + 2 + one batch per capture thread where there
 *   are several: two devices in topology 4114, several threads per device,
 *   each collecting frames of its own), counting those collected for it, those in its queue,
 *   and those it has taken and not yet called back (depth + 2 is what the
 *   queue of depth + 1 and the one frame in the callback held when a worker
 *   took one frame at a time). Live, a frame beyond it is dropped and
 *   counted; a replay waits for room.
 * - Where the bytes live: in the back end's frame store (a ring per worker
 *   and capture thread) or a heap block, starting on a 16-byte boundary,
 *   with no room before or after that a host may use. They are valid until
 *   the callback returns; then the back end reuses them. A frame that its
 *   worker's ring (256 KB) has no room for goes to a heap block; a replay
 *   first watches the ring for up to 20 us, the time a busy worker takes to
 *   free room. However a replay reads its file (its own reader of a plain
 *   pcap file, or libpcap), the callback is given such a copy, never the
 *   bytes as the file was read.
 * - In the serial topologies a frame longer than its capture slot (see
 *   dl_io_init(): a TCP aggregate of up to 64 KB that a sender's
 *   segmentation offload or the device's receive offload made, both on by
 *   default on veth and tap devices, or a frame of an MTU raised since
 *   capture began) reaches the callback whole: the kernel queues a whole copy
 *   of it beside the ring, which the back end reads. Forwarded (a result of
 *   1), it leaves as the segments the wire carries: a TCP aggregate (IPv4, or
 *   IPv6 without extension headers) is cut by the kernel's segmentation into
 *   segments of the outgoing device's MTU, the checksums finished; a frame
 *   that fits the outgoing device leaves as it is. What cannot be carried (a
 *   frame longer than the outgoing device's MTU that is no such aggregate)
 *   is counted as not sent (dl_io_get_forward_fail_num()) and the first says
 *   why and what changes it. A frame whose whole copy cannot be had (the
 *   socket's queue full, or longer than 262144 bytes) never reaches the
 *   callback, so that no cut frame is forwarded: it is counted in the drop
 *   figure of the worker it was dispatched to (dl_io_get_app_drop_num():
 *   what that worker was not given, so delivered + counted = offered in
 *   every mode), and the first of a device prints a "[Warning]device 'NAME': a frame of N bytes is longer
 *   than ..." line once, naming the offloads to turn off.
 *
 * @param pkt        the frame's record (see raw_pkt_t)
 * @param dir        the frame's direction, an ::io_dir_t value
 * @param thread_num the worker's index, 0 to worker count - 1
 * @return 1 to forward the frame in the serial topologies (4114, 4370);
 *         any other value forwards nothing. Outside them the result is unused.
 */
typedef int (*PACKET_IO_CB_T)(const raw_pkt_t *pkt, unsigned char dir, int thread_num);

/**
 * @brief The exit callback: called once at the end of a replay.
 *
 * Runs on the replay's capture thread after every worker has delivered every
 * frame of the file to the packet callback, has cleared its host context and
 * has stopped, and after the line "[Info]clear all context success.".
 * dl_io_run() never returns, so this is where the host reports and ends the
 * process (exit()). If it returns, the capture thread ends and the process
 * stays as it is: stopped workers, the host thread parked in dl_io_run().
 * Live capture never calls it.
 */
typedef void (*PACKET_IO_EXIT_CB_T)(void);

/**
 * @brief Sets the topology mode (default 8209).
 * @param topology_mode 33, 4114, 4370 or 8209
 * @return 0 when stored; -1 for any other value, or after a successful
 *         dl_io_init() (the setting is then unchanged)
 */
int dl_io_set_topology_mode(int topology_mode);

/**
 * @brief Sets the capture level (default ::CAP_LEVEL_MAC), copied into
 * raw_pkt_t::low_layer_type of every later frame.
 *
 * Not tested; may be called at any time, also while the system runs: the
 * next frame takes the new value.
 * @param cap_level a ::cap_level_t value
 * @return 0
 */
int dl_io_set_cap_level(int cap_level);

/**
 * @brief Sets the capture mode (default ::CAP_MODEL_PCAP_ONLINE).
 * @param cap_mode ::CAP_MODEL_PCAP_DUMPFILE (2) replays "./dumpfile"; any
 *        other value means live capture
 * @return 0; -1 after a successful dl_io_init()
 */
int dl_io_set_cap_mode(int cap_mode);

/**
 * @brief Sets the up device name (default "dumpfile").
 *
 * The live device that dl_io_init() opens, and the device that forwarding
 * and transmission name. A replay does not use it: it always opens
 * "./dumpfile". Accepted at any time; after dl_io_init() it affects only
 * transmit handles created afterwards. A name of 14 or more characters
 * fits here but ends the process in dl_io_init() ("cap device name is too
 * long!"): a packet-socket address holds at most 13.
 * @param cap_dev the name, NUL-terminated; copied
 * @return 0 when it has at most 31 characters; -1 for a longer name (the
 *         setting then holds its first 31 characters) or NULL
 */
int dl_io_set_capdev_parallel(const char *cap_dev);

/**
 * @brief Sets the up and the down device names (topology 4114 captures on
 * both; the down name defaults to empty).
 *
 * The same rules as dl_io_set_capdev_parallel(), for both names; both are
 * checked against the 13-character limit in dl_io_init(), whether or not
 * the topology uses the down device.
 * @param up_dev   the up device name
 * @param down_dev the down device name
 * @return 0 when both fit; -1 when either is NULL, when @p up_dev has more
 *         than 31 characters (it is then cut, and the down name is left as
 *         it was), or when @p down_dev has (the up name is then stored in
 *         full and the down name cut)
 */
int dl_io_set_capdev_serial(const char *up_dev, const char *down_dev);

/**
 * @brief Sets the libpcap filter expression installed on every capture
 * handle (default empty: no filter).
 *
 * Compiled by dl_io_init(). A filter that does not compile there prints
 * "Compile pcap filter '%s' error:%s". In a replay and in the parallel
 * topologies the handle then captures unfiltered and dl_io_init() still
 * succeeds (a host that wants an error instead compiles the expression
 * itself first, pcap_compile() on a dead handle). In the serial topologies,
 * which would forward what the filter was to keep out, dl_io_init() fails
 * after the line "[Error]Can't start in-line on device:'%s' without its
 * filter".
 * @param filter_rule the expression, NUL-terminated; copied
 * @return 0 when it has at most 1023 characters; -1 for a longer text (the
 *         setting then holds its first 1023), for NULL, or after a
 *         successful dl_io_init()
 */
int dl_io_set_capture_filter(const char *filter_rule);

/**
 * @brief Sets the queue depth of each worker (default 10000 frames).
 *
 * Each worker's queue holds this many elements plus one; at most depth + 2
 * + batch frames wait for one worker (see ::PACKET_IO_CB_T). Not tested here: a
 * depth for which dl_io_init() cannot create and fill a queue (negative, or
 * too large for memory) ends the process there with a message.
 * @param queue_num_max the depth
 * @return 0; -1 after a successful dl_io_init()
 */
int dl_io_set_cap_buf_queue(int queue_num_max);

/**
 * @brief Sets the number of workers (default 1).
 * @param thread_num_max 1 to 128
 * @return 0 when stored; -1 outside 1..128 or after a successful
 *         dl_io_init() (the setting is then unchanged)
 */
int dl_io_set_work_thread_num(int thread_num_max);

/**
 * @brief Accepted for compatibility; nothing is stored.
 * @param send_type ignored
 * @return 0
 */
int dl_io_set_send_type(int send_type);

/**
 * @brief Live frames dropped because worker @p thread_num's queue was full.
 *
 * Any thread, any time; takes no lock. The counter only grows; a replay
 * never drops a frame, so it stays 0 there.
 * @param thread_num a worker index, 0 to 127
 * @return the count; -1 for an index outside 0..127
 */
long dl_io_get_app_drop_num(int thread_num);

/**
 * @brief libpcap's drop count (dropped + dropped by the interface) of the
 * capture handles, up and down together, as last sampled.
 *
 * The call asks for a new sample and returns at once with the previous one:
 * the next frame that a capture thread handles takes the sample of its own
 * handle. So the first call returns 0, and a later call returns what was
 * sampled on behalf of earlier calls. Any thread, any time. 0 throughout a
 * replay (libpcap keeps no statistics for a file).
 * @return the sum of the last samples of both directions, 0 to 2 x (2^32 - 1)
 */
long dl_io_get_lib_drop_num(void);

/**
 * @brief A copy of @p device_args, made as by strdup().
 * @param target_id  not used
 * @param device_args a NUL-terminated text
 * @return the copy, which the caller owns and releases with free(); NULL
 *         when @p device_args is NULL or memory is short
 */
void *dl_io_device_alias(unsigned int target_id, char *device_args);

/**
 * @brief Registers the packet callback, replacing any earlier one.
 *
 * May be called at any time: the next frame that a worker takes uses it.
 * Without a callback (or with NULL) frames are taken and freed unseen.
 * @param fun the callback, or NULL
 * @return 0
 */
int dl_io_register_cb(PACKET_IO_CB_T fun);

/**
 * @brief Registers the exit callback, replacing any earlier one.
 *
 * Read at the end of the replay. A replay host must register one: without
 * it nothing ends the process when the file is done.
 * @param exit_fun the callback, or NULL
 * @return 0
 */
int dl_io_register_exit_cb(PACKET_IO_EXIT_CB_T exit_fun);

/**
 * @brief The back end's interface version.
 *
 * This is the version of the interface in this header, not of the package
 * (the package version is in the pkg-config files and `pktio --version`).
 * @return 20170120
 */
int dl_io_get_version(void);

/**
 * @brief Starts the back end: opens the capture source, creates the workers.
 *
 * Call once, on the host's thread, after the settings and registrations.
 * - Replay (capture mode 2): opens "./dumpfile", relative to the working
 *   directory, whatever the device names say; prepares the progress report
 *   (written to standard output and "./read_dumpfile_progress.log" every
 *   500001 frames). Refused in the serial topologies.
 * - Live: opens the up device, and in topology 4114 the down device,
 *   promiscuous, inbound frames only, with 128 MB of kernel ring per device
 *   in all (shared by its capture threads, each ring as the kernel maps it).
 *   - The parallel topologies (passive capture) use the kernel's block ring:
 *     frames are packed into blocks that the kernel hands over when full or
 *     when the 1 ms read timeout passes (kernels that round it to their
 *     timer tick wait up to 4 ms at 250 Hz), so a frame may wait that long
 *     before the capture thread sees it (p50 0.6 ms, p99 1-2 ms at 20k
 *     frames/s on Linux 6.18); 128 MB hold some 150k to 500k frames, about half a
 *     second of a busy link. Snapshot length 16384 bytes (longer frames
 *     arrive cut). The environment variable PACKET_IO_IMMEDIATE turned on
 *     (see below) asks for immediate mode instead: each frame readable as soon
 *     as the kernel has it, in a slot of the snapshot length (about 4000
 *     slots in the 128 MB).
 *   - The serial topologies (in-line) always use immediate mode, with a
 *     snapshot of the device's whole frame (its MTU plus 26 bytes of header,
 *     two VLAN tags and CRC: 1526 on a 1500-byte link; 262144 when the MTU
 *     cannot be read), so that no frame waits for a block; 128 MB hold
 *     tens of thousands of such slots. Longer frames are read whole beside
 *     the ring (see ::PACKET_IO_CB_T).
 *   - Capture threads per device: one per receive queue of the device (as
 *     its driver reports them), at most one per CPU and 16, or
 *     PACKET_IO_CAPTURE_THREADS (see below). With K > 1 the device's K handles join one kernel
 *     fanout group whose program computes the worker choice itself (the
 *     dispatch seed, the worker count, the address words and mix of the
 *     choice, through up to 8 VLAN tags, an MPLS stack of up to 8 labels or
 *     a PPPoE session, as the reference layer locator walks them): capture
 *     thread k reads exactly the frames of the workers w with w mod K = k,
 *     and frames without an IP header the program finds go, like their
 *     worker 0, to thread 0. So each address pair is read by one capture
 *     thread and keeps its capture order on its worker, however each of its
 *     directions is encapsulated. The worker choice itself stays the
 *     capture thread's: a host whose layer locator finds IP headers that the
 *     reference one does not (tunnels, other encapsulations) still gets each
 *     frame on its worker, but such a pair may be read by two capture
 *     threads, and its two directions may then swap places. Each capture
 *     thread makes the idle elements of the workers it feeds.
 *   - libpcap's drop figure of a device is what its rings dropped, summed
 *     over its handles, plus the device's own drop count once (libpcap
 *     reports it with every handle), formed in 32 bits as one handle's
 *     figure: from 0 to 4294967295, wrapping, at any K.
 *   - Capture starts at one instant, once every ring of every device and
 *     the dispatch seed are ready: the sockets take nothing
 *     from their opening until then, and from then on every frame a device
 *     receives reaches its capture thread or is counted in libpcap's drop
 *     figure, none twice (in topology 4114 both devices start together).
 *   - A filter that does not compile or cannot be installed leaves passive
 *     capture unfiltered, whatever K (after the message of dl_set_filter);
 *     the in-line topologies refuse to start without it.
 *   - PACKET_IO_RUN_TO_COMPLETION turned on (see below; off or unset: the
 *     model above) makes the workers read the devices themselves, with no
 *     capture thread: each worker owns one socket per device, member k of
 *     the device's fanout group being worker k, so the kernel gives worker
 *     k the frames the dispatcher gives it (128 MB per device split over
 *     the workers). The worker checks the frame's length, makes its record
 *     and stamps, serves drop requests and runs the dispatcher as a check,
 *     then calls the callback on the frame where the kernel's ring holds
 *     it, valid until the callback returns (its bytes are not copied: the
 *     Ethernet header is where the ring has it, 2 bytes past a 16-byte
 *     boundary, not 16-byte aligned as a copy is), and in-line forwards it
 *     as before. A frame whose dispatched worker is another (a host locator
 *     that finds headers the reference one does not, a shared group of
 *     another seed) is copied to that worker's queue, which every worker
 *     serves between reads, so each frame still reaches the dispatcher's
 *     worker once. What a host sees differently: the callback runs on the
 *     thread that read the frame; there are no capture threads ("vorn") and
 *     no idle elements: with g_PollingFunNum < 0 a worker runs the idle
 *     hook after each 1 ms read timeout without a frame, with > 0 after
 *     each empty pass, with 0 never (as before); libpcap's drop figure is
 *     what the workers' rings dropped (and the device's own drops once);
 *     dl_io_get_app_drop_num() counts the frames a full queue refused (of
 *     strays). The depth then bounds only what waits as strays.
 *   - PACKET_IO_FANOUT_GROUP=ID (1 to 65535, see below; needs run to
 *     completion) joins the device's sockets to fanout group ID, shared
 *     with other processes of the network namespace: P processes of N
 *     workers each join in turn, member p N + k being worker k of process
 *     p, and the group's program returns the mix modulo the P N members;
 *     as (h mod P N) mod N = h mod N, with one seed each frame lands in one
 *     process on the worker that process's dispatcher picks; with
 *     different seeds each address pair still stays in one process and the
 *     strays go through its queues. The join is made when dl_io_init()
 *     starts capture, one process at a time (a process that waits for
 *     another's join more than 10 s fails): the sockets are joined, get
 *     the host's filter, and only then does the program take them in, so
 *     from that instant every frame the kernel gives them waits in their
 *     rings until the workers read them, and no frame goes to a socket
 *     that would not keep it (the pairs that move to the new process are
 *     its own from then on). A process that leaves (ends, or is killed)
 *     takes what its rings held with it, uncounted by the others: those
 *     frames were its own. The kernel then moves the group's last members
 *     into the places it left, so pairs move between workers and processes
 *     from then on; a frame that reaches a socket other than its worker's
 *     is a stray and waits until that worker's own ring has been read past
 *     its time stamp (the block ring: or until it is 20 ms old), so each
 *     pair keeps its wire order through the change. Processes of different
 *     worker counts may share a group: each pair still stays in one
 *     process, on its dispatcher's worker and in order, but most frames
 *     are then strays (a copy and a queue each); keep the counts equal.
 *     The two-device bridge (topology 4114) takes ID for its up device and
 *     ID + 1 for its down device (a kernel group belongs to one device;
 *     ID 65535 is then refused), joined together. An id that another
 *     program holds (a group of another type, flags or device) makes
 *     dl_io_init() fail with "fanout group ID is held by another program".
 *     The members are counted from the kernel's list of packet sockets
 *     (sock_diag); where that list is not to be had, each socket gets its
 *     filter right after its own join, and a frame the kernel maps to it in
 *     between is lost.
 *   - Until dl_io_run() nothing reads the rings, in any mode: frames
 *     wait there. A block ring hands the kernel's current block over at
 *     each 1 ms timeout, so it holds about as many milliseconds of waiting
 *     as it has blocks (some 128 ms at K = 4); what arrives beyond that is
 *     dropped and counted in libpcap's drop figure.
 * - Then, once capture has started, creates the workers (a start that
 *   fails before this leaves no worker and closes every socket it opened): each
 *   thread is bound to CPU index + 1 (through bind_thread_to_cpuid()),
 *   in the serial topologies (which forward) opens a packet socket of its
 *   own, and waits on its empty queue. The
 *   workers, like every thread of the back end, inherit the calling
 *   thread's signal mask.
 *
 * Settings from the environment, read here before anything is opened (a
 * variable that is unset or set to nothing keeps its default; any value not
 * listed makes dl_io_init() fail with a line naming the variable and the
 * values it takes):
 * - PACKET_IO_IMMEDIATE, a switch: 1, on, true or yes turn it on; 0, off,
 *   false or no turn it off (the default); in any case of letters.
 * - PACKET_IO_CAPTURE_THREADS, a number from 1 to 16 in decimal digits
 *   alone: no sign, space or leading zero (" 4", "+4", "04" and "4 " are
 *   refused).
 * - PACKET_IO_RUN_TO_COMPLETION, a switch as PACKET_IO_IMMEDIATE (off by
 *   default).
 * - PACKET_IO_FANOUT_GROUP, a number from 1 to 65535 in decimal digits
 *   alone; set without run to completion it makes dl_io_init() fail.
 * - PACKET_IO_REPLAY_SHARD, p/M: M from 1 to 1024 and p from 0 to M - 1,
 *   each in decimal digits alone ("0/4" to "3/4"); set for live capture it
 *   makes dl_io_init() fail. A replay then delivers only the frames whose
 *   dispatch value h (the mix of the address pair and the seed, before it is
 *   taken modulo the worker count N) has (h mod M N) div N == p, the member
 *   p N + k of a shared group of M N members: so each frame reaches the
 *   worker h mod N a single replay gives it, and M processes with the same
 *   N, the same seed (the same rand() value: srand() with one value in
 *   each, or in none) and the same file deliver every frame once between
 *   them, each address pair in one process. Frames without an IP header go
 *   to shard 0. The others' frames are read (the progress report counts
 *   them) and skipped before they are copied or stamped.
 *
 * Packet sockets need root or the capability CAP_NET_RAW. The back end
 * opens them only where it sends: live capture, a worker's socket in the
 * serial topologies, and what the host asks for (a transmit handle of
 * dl_io_get_send_handle(), a worker's first dl_forward_pkt() in a passive
 * topology). A replay, whose host sends nothing, needs no privilege.
 * Some failures end the process with a failure status and a message instead
 * of returning: a serial topology's packet socket that cannot be opened, a device name of 14
 * or more characters, a queue that cannot be created.
 * @param argc not used
 * @param argv not used
 * @return 0 on success; -1 after an "[Error]" line on standard output when
 *         a replay is asked for in a serial topology, the file or a device
 *         cannot be opened (nothing then stays open), an environment setting
 *         holds a value it does not define, or dl_io_init() has already
 *         succeeded
 */
int dl_io_init(int argc, char **argv);

/**
 * @brief Runs the back end on the calling thread, which it keeps for good.
 *
 * Starts the capture threads (one per device and receive queue, see
 * dl_io_init()), named "vorn", then sleeps in pause() for ever: it never
 * returns, also after a replay has ended. The capture threads may run on
 * the calling thread's CPUs less those the host bound the workers to (as
 * each worker found itself after bind_thread_to_cpuid()), where one remains
 * for each capture thread; otherwise on the calling thread's CPUs. A capture
 * thread that shared a CPU with a worker would be pushed off it by each wake
 * of that worker. To place the capture threads, bind the calling thread
 * first. Call it once, after dl_io_init() has returned 0, on a thread that
 * the host can give up (often the main thread; the host's other work then
 * runs on threads of its own, or in the callbacks). A live capture runs
 * until the process ends; a capture error prints "pcap err, %s" and ends
 * the process with status 1. A replay ends with the exit callback.
 *
 * What a host may rely on, in every mode (replay; passive with the block
 * ring or a slot per frame, one or several capture threads; run to
 * completion; one-arm; the two-device bridge; a shared fanout group):
 * - No callback before dl_io_run(): the host makes its send handles in
 *   between (with run to completion the workers exist but read from here on).
 * - Each frame on its dispatcher's worker, each address pair in wire order
 *   per device, every frame captured from the start delivered once or
 *   counted (dl_io_get_app_drop_num(), dl_io_get_lib_drop_num()); a replay
 *   delivers every frame of the file.
 * - Idle: as g_PollingFunNum says (see dl_io_init()), to every worker.
 * - A device that goes away (deleted, or moved to another network
 *   namespace) ends the process within a second, whether frames come or
 *   not: "pcap err, The interface disappeared: 'NAME' is gone ..." and
 *   status 1, through one thread. A device set down pauses its capture:
 *   nothing arrives, nothing ends, and capture goes on once it is up again.
 * - A signal the host catches (without SA_RESTART) at any moment loses
 *   nothing and fails nothing.
 * - The process ends when the host ends it (exit() from any thread, also
 *   under traffic).
 *
 * Called without a successful dl_io_init(), or a second time, it prints an
 * "[Error]" line and returns at once.
 */
void dl_io_run(void);

/**
 * @brief Sends a frame through worker @p thread_num's packet socket to the
 * device that the topology and @p dir select.
 *
 * The worker does this itself for every frame whose callback returned 1 in a
 * serial topology. In a passive topology (a replay too) the worker's socket
 * is opened at its first call, which then takes longer (the kernel's grace
 * period for the socket, milliseconds) and returns -1 without CAP_NET_RAW.
 * Call it from inside the packet callback of that worker
 * (each worker's socket serves its thread): for frames of your own, or for
 * the frame being delivered when you forward it yourself (then return 0, or
 * it leaves twice).
 * The frame being delivered is the worker's own copy: before it leaves, a
 * TCP or UDP checksum (IPv4 or IPv6) that its sender left for the device
 * to finish is completed in place. Such a field holds only the folded sum
 * of the pseudo-header (addresses, protocol, length), as senders with
 * checksum offload leave it (veth and tap devices by default); a field
 * that verifies, or that holds anything else, is left as it is. Frames of
 * your own are sent as given.
 * Topology 4370: the frame's Ethernet addresses are rewritten in place by
 * net_common_adjust_forward_mac() and it leaves through the up device.
 * Otherwise a frame of direction ::IO_DIR_UP leaves through the down device
 * and any other through the up device. A send that fails with EAGAIN or
 * EINTR is repeated at once.
 * @param thread_num a created worker's index
 * @param data       the frame, from its Ethernet header
 * @param data_len   its length in bytes
 * @param dir        the direction it came from (::io_dir_t)
 * @return the number of bytes sent; -1 on a send error, an index that is
 *         not a created worker, NULL data, a negative length, (4370) a
 *         frame shorter than an Ethernet header, a socket that cannot be
 *         opened (passive topologies), or a worker that has
 *         stopped at the end of a replay (it lets go of its socket then)
 */
int dl_forward_pkt(int thread_num, const unsigned char *data, int data_len, unsigned char dir);

/**
 * @brief Frames that worker @p thread_num's own forwarding (a callback
 * result of 1 in a serial topology) could not send, captured in direction
 * @p dir.
 *
 * A worker sends what the callbacks of one read accept as one burst
 * (sendmmsg) per outgoing device, once those callbacks have returned: at a
 * low rate a burst is one frame, and nothing waits for more. A frame that
 * the kernel refuses is counted here, one by one, and the rest of its burst
 * goes on; EAGAIN and EINTR are sent again at once. A frame longer than the
 * outgoing device's MTU that is not a TCP aggregate the kernel can cut (not
 * TCP, VLAN-tagged, IPv6 with extension headers) counts here too, with
 * EMSGSIZE, and the first says why on standard output. Read it from any
 * thread; the count only grows.
 * @param thread_num  a created worker's index
 * @param dir         the direction the frames came from (::io_dir_t)
 * @param last_errno  if not NULL, receives the error of the last such frame
 *                    (0: none yet)
 * @return the count, or -1 for an index that is not a worker's
 */
long dl_io_get_forward_fail_num(int thread_num, unsigned char dir, int *last_errno);

/**
 * @brief Creates a transmit handle for worker @p thread_num.
 *
 * The handle has a packet socket of its own, the addresses of the up and
 * the down device as the settings name them now (at most 14 bytes of each
 * name) and a 2048-byte buffer. Call it after the device names are set, in
 * practice between dl_io_init() and dl_io_run(), once per worker that will
 * transmit. The handle belongs to the host and is never released by the
 * back end; there is no call to close it, so keep it for the life of the
 * process. One handle serves one thread.
 * @param thread_num the worker that will use it (stored, not tested)
 * @return the handle; NULL when the socket cannot be opened (after
 *         "socket error: %s" on standard output) or memory is short
 */
void *dl_io_get_send_handle(int thread_num);

/**
 * @brief The transmit handle's buffer: 2048 bytes, zeroed at creation, the
 * same address at every call.
 *
 * The host may build a frame there and pass it to the send functions (any
 * other memory does as well). The back end never reads or writes it.
 * @param phandle    a handle from dl_io_get_send_handle()
 * @param thread_num not used
 * @return the buffer; NULL when @p phandle is NULL
 */
unsigned char *dl_io_get_sendbuf(void *phandle, int thread_num);

/**
 * @brief Does nothing: the buffer lives as long as its handle.
 * @param phandle    not used
 * @param thread_num not used
 */
void dl_io_free_sendbuf(void *phandle, int thread_num);

/**
 * @brief Sends a frame built by the host in a direction, with Ethernet
 * addresses derived from the frame that the worker is delivering.
 *
 * Call it from inside the packet callback of worker @p thread_num, with the
 * index that the callback received: it reads that worker's current frame.
 * First the host's net_common_build_send_mac() rewrites the addresses of
 * @p data in place, given the current frame and a reversal flag that is 1
 * when @p dir differs from the current frame's direction. The device:
 * topology 4370, always the up device; otherwise ::IO_DIR_UP leaves through
 * the down device and any other value through the up device. No length
 * limit and no segmentation: the frame goes to the kernel whole. A send that
 * fails with EAGAIN or EINTR is repeated at once.
 * @param phandle  a handle from dl_io_get_send_handle()
 * @param data     the frame, from its Ethernet header; modified in place
 * @param datalen  its length in bytes
 * @param eth_carry_layer_addr_type passed on to net_common_build_send_mac()
 * @param dir      the direction to send in (an ::io_dir_t value)
 * @param thread_num the calling worker's index
 * @return the number of bytes sent; -1 when @p thread_num is not below the
 *         worker count (after a message on standard output), negative, has
 *         delivered no frame yet, when @p phandle or @p data is NULL,
 *         @p datalen is below 14, or on a send error
 */
int dl_io_low_level_send(void *phandle, UINT8 *data, int datalen, int eth_carry_layer_addr_type,
                         int dir, int thread_num);

/**
 * @brief Sends a frame as it stands through the device named in @p arg.
 *
 * May be called on any thread (it reads no worker state), but one handle
 * serves one thread. A frame of up to 1514 bytes is sent whole, with EAGAIN
 * and EINTR repeated at once. A longer frame must be IPv4 TCP: its payload
 * goes out in segments of at most 1400 bytes behind copies of its headers,
 * with lengths, sequence numbers and checksums (sendpacket_do_checksum())
 * corrected; ENOBUFS, ENOMEM, EAGAIN and EINTR are retried three times per
 * segment, 1 microsecond apart. Failures of segmentation are written to the
 * host's runtime log (level 30, module "vorn", tag "sendpacket") when
 * ::g_vorn_log_level is 30 or less. A longer frame that is not IPv4 TCP is
 * sent once, whole, and reported as failed.
 * @param phandle  a handle from dl_io_get_send_handle()
 * @param data     the frame, from its Ethernet header; not modified
 * @param datalen  its length in bytes
 * @param arg      a ::send_raw_args_t (packet_io_internal.h) whose
 *                 send_raw_args_t::dev_name names the device (first 14 bytes)
 * @param thread_num not used
 * @return the number of bytes sent (for a segmented frame, those of its last
 *         segment; 0 when its IP total length leaves no payload); -1 on a
 *         send error, a segment that could not be sent (earlier segments
 *         stay sent), an oversize frame that is not IPv4 TCP, a NULL
 *         argument or a negative length
 */
int dl_io_raw_pkt_send(void *phandle, unsigned char *data, int datalen, void *arg, int thread_num);

/**
 * @brief Prepares the replay progress report; dl_io_init() calls it for a
 * replay, a host has no need to.
 *
 * Takes the size of the replayed file and builds the 100 rows of the
 * progress bar.
 * @return 0
 */
int process_bar_prt_init(void);

/**
 * @brief Prints the 100 rows of the progress bar to standard output, one per
 * line (empty lines before the report has been prepared).
 */
void process_bar_prt_all(void);

/** Carries the interface version in its name; its value is always 0 and
 *  nothing in the back end reads or writes it. */
extern int g_pcap_version_VERSION_20170120;

#ifdef __cplusplus
}
#endif

#endif
