// SPDX-License-Identifier: BSD-3-Clause
// The working directory of a replay: the back end opens "dumpfile" and
// writes its progress file there, so it must be a place that only this user
// controls.
#ifndef PKTIO_WORKDIR_H
#define PKTIO_WORKDIR_H

#include <string>

// --workdir DIR (created when missing) must be a real directory, not a link,
// owned by this user; without it a new one is made under $TMPDIR. On
// success the process runs in it (fchdir on the checked directory) and dir
// is its full path. False with a one-line reason.
bool enter_workdir(const std::string &requested, std::string &dir, std::string &err);

#endif
