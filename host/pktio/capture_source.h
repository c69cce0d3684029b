// SPDX-License-Identifier: BSD-3-Clause
// The capture file that pktio replay reads: a regular file, or a stream (a
// FIFO, standard input as "-", a character device) that can be read once.
//
// A file is checked with libpcap and given to the back end through a link.
// A stream is checked on the bytes read ahead of the back end; those bytes
// and the rest of the stream then reach the back end through a FIFO that a
// relay thread of pktio feeds, so nothing is read twice and nothing is
// waited for that will never come. The relay also tees every byte, before
// the back end gets it, into a pipe of pktio's own: there pktio counts the
// frames of the stream as it counts those of a file, so that a replay from
// a stream has the same account (read = delivered + skipped + filtered, and
// not delivered at a stop).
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
    int relay_stop = -1; // a stream: an eventfd that stops the relay
};

// Opens name ("-" is standard input) and reads its capture-file header.
// False with a one-line reason naming the source.
bool capture_source_open(capture_source &src, const std::string &name, std::string &err);

// A stream: makes fifo_path (relative to the working directory, which the
// caller has checked) a FIFO and starts the thread that feeds it. Every
// byte goes first into the tee pipe, whose reading end is returned in
// tee_fd (the caller closes it); the FIFO gets it after. The tee's bytes are
// written before the FIFO is even opened, so the tee can be read (its
// header) before the back end starts. A reader of the tee that goes away
// leaves the relay feeding the FIFO alone. False with a reason when a pipe,
// the FIFO or the thread cannot be made.
bool capture_source_start_relay(capture_source &src, const std::string &fifo_path, int &tee_fd, std::string &err);

// Stops the relay where it is, at once, whatever it waits for: nothing more
// is read or written, and the tee's reader sees its end after what was
// written to it. The FIFO stays open: its reader would otherwise take the
// cut for the end of the stream, in the middle of a record. Safe to call
// more than once, and after the relay has ended.
void capture_source_stop_relay(capture_source &src);

#endif
