// Small pieces that several pktio commands share.
#ifndef PKTIO_HOST_UTIL_H
#define PKTIO_HOST_UTIL_H

#include <stdio.h>

#include <string>

// The back end opens a packet socket for every worker, in every topology.
// Returns false with a message naming the fix when this process may not.
bool check_raw_socket_capability(std::string &err);

// With --json the document is the only thing on standard output: the back
// end's console lines are moved to standard error, and the returned stream
// writes to the original standard output.
FILE *json_output_stream();

// Busy for us microseconds: stands in for the analysis a real host does.
void spend_us(int us);

// Number of CPUs this process may use.
int usable_cpus();

#endif
