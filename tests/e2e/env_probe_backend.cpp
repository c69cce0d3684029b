// SPDX-License-Identifier: BSD-3-Clause
// A back end for pktio's tests that only looks at its environment: it takes
// every setting, and dl_io_init reports on standard output, as an error
// line of the back end's, the PACKET_IO_* variables it finds at that moment
// and then refuses to start. pktio quotes such a line in its one-line
// message, so a test sees exactly what a real back end would read, without
// depending on what a real one does with it.
#include <stdio.h>
#include <stdlib.h>

#include "packet_io.h"

namespace {

const char *value_of(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "(unset)";
}

} // namespace

extern "C" {

int dl_io_set_cap_mode(int) { return 0; }
int dl_io_set_topology_mode(int) { return 0; }
int dl_io_set_work_thread_num(int) { return 0; }
int dl_io_set_cap_buf_queue(int) { return 0; }
int dl_io_set_capture_filter(const char *) { return 0; }
int dl_io_set_capdev_parallel(const char *) { return 0; }
int dl_io_set_capdev_serial(const char *, const char *) { return 0; }
int dl_io_register_cb(PACKET_IO_CB_T) { return 0; }
int dl_io_register_exit_cb(PACKET_IO_EXIT_CB_T) { return 0; }
long dl_io_get_app_drop_num(int) { return 0; }
long dl_io_get_lib_drop_num(void) { return 0; }
int dl_forward_pkt(int, const unsigned char *, int, unsigned char) { return -1; }
long dl_io_get_forward_fail_num(int, unsigned char, int *) { return -1; }
void dl_io_run(void) {}

int dl_io_init(int, char **)
{
    printf("[Error]environment at dl_io_init: PACKET_IO_IMMEDIATE=%s PACKET_IO_CAPTURE_THREADS=%s "
           "PACKET_IO_RUN_TO_COMPLETION=%s\n",
           value_of("PACKET_IO_IMMEDIATE"), value_of("PACKET_IO_CAPTURE_THREADS"), value_of("PACKET_IO_RUN_TO_COMPLETION"));
    fflush(stdout);
    return -1;
}
}
