// SPDX-License-Identifier: BSD-3-Clause
// The back end's limits and the names of the environment variables it
// reads, written once for the back end (packet_io/pcap_module.h), pktio and
// the benchmarks. Header-only; installed nowhere (packet_io.h states the
// same limits to hosts).
#ifndef PIO_LIMITS_H
#define PIO_LIMITS_H

// Worker threads: 1 to this many (dl_io_set_work_thread_num).
constexpr int PIO_MAX_WORKERS = 128;
// Capture threads of one device, at most (PACKET_IO_CAPTURE_THREADS).
constexpr int PIO_MAX_CAPTURE_THREADS = 16;
// The filter setting's bytes: an expression of at most 1023 characters and
// its NUL.
constexpr int PIO_FILTER_SIZE = 1024;
constexpr int PIO_FILTER_MAX_CHARS = PIO_FILTER_SIZE - 1;
// The Ethernet header: two addresses and the EtherType. A frame of this
// length or less is skipped by the intake.
constexpr int PIO_ETH_HDR_LEN = 14;
// libpcap's largest snapshot length: in-line handles on a device whose MTU
// cannot be read, and what a file written from a live run declares.
constexpr int PIO_INLINE_SNAPLEN = 262144;

// What dl_io_init reads from its environment.
constexpr const char PIO_ENV_NAME_IMMEDIATE[] = "PACKET_IO_IMMEDIATE";
constexpr const char PIO_ENV_NAME_CAPTURE_THREADS[] = "PACKET_IO_CAPTURE_THREADS";
constexpr const char PIO_ENV_NAME_RUN_TO_COMPLETION[] = "PACKET_IO_RUN_TO_COMPLETION";
constexpr const char PIO_ENV_NAME_FANOUT_GROUP[] = "PACKET_IO_FANOUT_GROUP";
constexpr const char PIO_ENV_NAME_REPLAY_SHARD[] = "PACKET_IO_REPLAY_SHARD";
// A shared fanout group's id: 1 to this (PACKET_IO_FANOUT_GROUP).
constexpr int PIO_MAX_FANOUT_GROUP = 65535;

#endif
