// SPDX-License-Identifier: BSD-3-Clause
// Every private header of the back end, for the tests and benchmarks that
// reach into it. The back end's own files include only what they use:
//   pio_control.h   settings, control state, messages, the end of the process, seams
//   pio_capture.h   the plans, the capture records, each mode's loop, the intake
//   pio_workers.h   the frame store, the workers, the hand-off, forwarding
//   pio_transmit.h  transmit handles, sends, segmentation
#ifndef PACKET_IO_PCAP_MODULE_H
#define PACKET_IO_PCAP_MODULE_H

#include "pio_capture.h"
#include "pio_control.h"
#include "pio_transmit.h"
#include "pio_workers.h"

#endif
