// SPDX-License-Identifier: BSD-3-Clause
// The capture file that pktio replay reads: a regular file, or a stream (a
// FIFO, standard input as "-", a character device) that can be read once.
//
// A file is checked with libpcap and given to the back end through a link.
// A stream is checked on the bytes read ahead of the back end; those bytes
// and the rest of the stream then reach the back end through a FIFO that a
// relay thread of pktio feeds, so nothing is read twice and nothing is
// waited for that will never come.
#ifndef PKTIO_CAPTURE_SOURCE_H
#define PKTIO_CAPTURE_SOURCE_H

#include <sys/stat.h>

#include <string>

struct capture_source {
    std::string name;    // as the user gave it
    std::string path;    // the real path of a file; the name of a stream
    bool stream = false; // read once
    int fd = -1;         // a stream, open for reading
    std::string head;    // a stream: the bytes read ahead for the check
    int linktype = 0;
    int snaplen = 0;
    struct stat st {}; // a file: what it is, so that no output overwrites it
};

// Opens name ("-" is standard input) and reads its capture-file header.
// False with a one-line reason naming the source.
bool capture_source_open(capture_source &src, const std::string &name, std::string &err);

// A stream: makes fifo_path (relative to the working directory, which the
// caller has checked) a FIFO and starts the thread that feeds it.
// False with a reason when the FIFO or the thread cannot be made.
bool capture_source_start_relay(capture_source &src, const std::string &fifo_path, std::string &err);

#endif
