// Small pieces that several pktio commands share.
#ifndef PKTIO_HOST_UTIL_H
#define PKTIO_HOST_UTIL_H

#include <string>

// The path of the running pktio binary ("pktio" when it cannot be told).
std::string pktio_path();

// The back end opens a packet socket for every worker, in every topology,
// and transmit handles are packet sockets too. Returns false with a message
// naming the fix when this process may not open one.
bool check_raw_socket_capability(std::string &err);

// "cannot read capture file FILE: reason", from libpcap's open error (which
// may or may not start with the name already).
std::string capture_open_error(const std::string &file, const std::string &errbuf);

// Busy for us microseconds: stands in for the analysis a real host does.
void spend_us(int us);

// Number of CPUs this process may use.
int usable_cpus();

// Seconds on the monotonic clock.
double monotonic_seconds();

#endif
