// SPDX-License-Identifier: BSD-3-Clause
#include "workdir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens dir itself, never a link in its place.
int open_real_dir(const std::string &dir)
{
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

// Once the directory is open, the owner check and the move both use fd rather than the path, so a
// name that is swapped in between cannot lead the process elsewhere.
bool enter_workdir(const std::string &requested, std::string &dir, std::string &err)
{
    if (requested.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pktio-replay-XXXXXX";
        // mkdtemp replaces the X's inside tmpl itself and creates the directory with mode 0700.
        if (mkdtemp(tmpl.data()) == nullptr) {
            err = "working directory " + tmpl + ": " + strerror(errno);
            return false;
        }
        dir = tmpl;
    } else {
        dir = requested;
        // EEXIST passes because the open below settles whether the existing entry is a real
        // directory.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            err = "--workdir " + dir + ": " + strerror(errno);
            return false;
        }
    }
    int fd = open_real_dir(dir);
    if (fd < 0) {
        // The lstat below can overwrite errno, so the reason of the failed open is kept first.
        const int e = errno;
        struct stat st;
        const bool link = lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        err = "--workdir " + dir + ": " +
              (link ? std::string("is a symbolic link; give a real directory that you own") : strerror(e));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        err = "--workdir " + dir + ": belongs to uid " + std::to_string(st.st_uid) +
              ", not to you; give a directory that you own";
        close(fd);
        return false;
    }
    if (fchdir(fd) != 0) {
        err = "--workdir " + dir + ": " + strerror(errno);
        close(fd);
        return false;
    }
    close(fd);
    // A relative name would no longer resolve after the move, so dir becomes the absolute path; if
    // getcwd fails, it keeps the name used so far.
    char real[PATH_MAX];
    if (getcwd(real, sizeof real) != nullptr)
        dir = real;
    return true;
}
