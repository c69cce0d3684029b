// SPDX-License-Identifier: BSD-3-Clause
// Live frames that reach no callback and no drop counter, counted by pktio
// with a capture handle of its own on each device, whose filter keeps only
// those (and what the run's filter keeps), so that delivered + skipped +
// longer than the slot + drops adds up with the kernel's count:
// - frames of 14 bytes or less, which the back end skips without a trace
//   (there is nothing to dispatch or analyse);
// - in-line, frames longer than the device's capture slot (its frame when
//   capture began: the MTU plus 26, as packet_io.h says), which the back end
//   counts for itself and never forwards (the MTU raised during the run).
#ifndef PKTIO_SHORT_FRAMES_H
#define PKTIO_SHORT_FRAMES_H

#include <stdint.h>

#include <string>
#include <vector>

// The capture slot of an in-line device as the back end makes it now: its
// MTU plus 26 bytes; 0 when the MTU cannot be read (libpcap's largest
// snapshot then, which no frame exceeds).
int inline_slot_bytes(const std::string &device);

// Starts counting on every device; slots[i], where given and not 0, is
// device i's capture slot. False (nothing counts) when a device cannot be
// opened or the filter does not compile for it.
bool short_frames_start(const std::vector<std::string> &devices, const std::string &filter,
                        const std::vector<int> &slots = {});
struct short_frame_counts {
    long long skipped = -1, longer_than_slot = -1; // -1: not counted
};
// Stops counting and returns the counts.
short_frame_counts short_frames_stop();

#endif
