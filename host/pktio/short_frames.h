// SPDX-License-Identifier: BSD-3-Clause
// Live frames of 14 bytes or less: the back end skips them without a trace
// (there is nothing to dispatch or analyse), so pktio counts them with a
// capture handle of its own on each device, whose filter keeps only those
// (and what the run's filter keeps), so that delivered + skipped + drops
// adds up with the kernel's count.
#ifndef PKTIO_SHORT_FRAMES_H
#define PKTIO_SHORT_FRAMES_H

#include <stdint.h>

#include <string>
#include <vector>

// Starts counting on every device; false (nothing counts) when a device
// cannot be opened or the filter does not compile for it.
bool short_frames_start(const std::vector<std::string> &devices, const std::string &filter);
// Stops counting and returns the count; -1 when counting never started.
long long short_frames_stop();

#endif
