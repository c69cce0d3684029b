// SPDX-License-Identifier: BSD-3-Clause
// replay -c N: the back end is given the beginning of the input that holds
// its first N frames to deliver (those that pass the filter and are longer
// than 14 bytes, as census.h counts them), byte for byte, in a file of the
// working directory. Every worker count then delivers exactly those frames
// and nothing after them; the rest of the input is never read.
#ifndef PKTIO_FIRST_FRAMES_H
#define PKTIO_FIRST_FRAMES_H

#include <stdint.h>

#include <string>

#include "capture_source.h"

// Copies the beginning of src (a file, or a stream with the bytes already
// read ahead) that ends with its count-th deliverable frame, or all of it,
// to a new file out_path. A bad record ends the copy where libpcap stopped,
// so the replay meets it too; so does a SIGINT or SIGTERM while a stream
// waits for its writer. False with a one-line reason.
bool first_frames_copy(capture_source &src, const std::string &filter, uint64_t count, const std::string &out_path,
                       std::string &err);

#endif
