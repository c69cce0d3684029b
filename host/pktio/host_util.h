// SPDX-License-Identifier: BSD-3-Clause
// Small pieces that several pktio commands share.
#ifndef PKTIO_HOST_UTIL_H
#define PKTIO_HOST_UTIL_H

#include <string>

#include "pio_limits.h"

// The path of the running pktio binary ("pktio" when it cannot be told).
std::string pktio_path();

// The back end opens a packet socket for every worker, in every topology,
// and transmit handles are packet sockets too. Returns false with a message
// naming the fix when this process may not open one.
bool check_raw_socket_capability(std::string &err);

// "cannot read capture file FILE: reason", from libpcap's open error (which
// may or may not start with the name already).
std::string capture_open_error(const std::string &file, const std::string &errbuf);

// Descriptors 0, 1 and 2 that were closed are opened on /dev/null, so that
// no file pktio opens later takes their place (and gets its report or the
// back end's console lines). Called first thing in main.
void ensure_standard_descriptors();
// Sets aside bytes of address space that the first allocation to fail gets
// back: a run that ends at its memory limit still has room for its report
// (whose JSON tree allocates to be built, and to be taken apart).
void memory_reserve_take(size_t bytes);

// The longest filter the back end keeps.
constexpr size_t FILTER_MAX = PIO_FILTER_MAX_CHARS;

// The one filter check: expr (for the option named what) must fit the back
// end's setting and compile for the link type it will run on. Refused at
// once when too long, before any compile. False with a one-line reason.
bool check_filter(const std::string &expr, const char *what, int linktype, std::string &err);

// The link type and snapshot length of a live device, read from a handle
// opened for the moment. False (and err) when it cannot be opened.
bool device_link_type(const std::string &dev, int &linktype, std::string &err);

// A name for a link type, for messages ("EN10MB", "RAW", ...).
std::string link_type_name(int linktype);

// Warns on stderr when frames of this link type are not Ethernet frames:
// the back end's dispatcher and the host's locator read every frame as one.
void warn_if_not_ethernet(const std::string &source, int linktype);

// Whether dev names a device here ("any" is libpcap's device of them all);
// if not, err holds the one message that capture, bridge and send give.
bool device_exists(const std::string &dev, std::string &err);

// tcpdump -i N: a device argument of digits alone that names no device is
// the N-th device of pktio -D. False with a reason in err when there is no
// such number.
bool resolve_device_number(std::string &dev, std::string &err);

// Why pktio cannot capture from a device that pktio -D lists, or "" when
// it can: libpcap's pseudo-devices (netfilter, D-Bus, USB monitors) are
// no network devices. "any" can be read, but not run to completion.
std::string device_unreadable(const char *name);

// In-line only: warns once per device on stderr when dev merges received
// frames (GRO or LRO): the merged frames are longer than the in-line slot;
// the back end reads them whole and cuts TCP aggregates to the outgoing MTU,
// but other merged frames longer than it are not sent. The message names
// the command that turns it off. True when it warned.
bool warn_if_receive_offload(const std::string &dev);

// Busy for us microseconds: stands in for the analysis a real host does.
void spend_us(int us);

// Number of CPUs this process may use.
int usable_cpus();

// Seconds on the monotonic clock.
double monotonic_seconds();

#endif
