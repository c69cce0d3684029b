// SPDX-License-Identifier: BSD-3-Clause
#include "worker_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace {

bool is_worker_file_name(const char *name)
{
    static const std::regex pattern("worker-[0-9]+\\.pcap");
    return std::regex_match(name, pattern);
}

// The worker files that dir already holds, in name order.
std::vector<std::string> existing_worker_files(int dirfd)
{
    std::vector<std::string> names;
    int fd = dup(dirfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (dirent *e = readdir(d))
        if (is_worker_file_name(e->d_name))
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

void close_all(worker_files &wf)
{
    for (auto &f : wf.files) {
        if (f.dumper != nullptr)
            pcap_dump_close(f.dumper);
        if (f.fd >= 0)
            close(f.fd);
        f.dumper = nullptr;
        f.fd = -1;
    }
}

} // namespace

bool worker_files_open(worker_files &wf, const std::string &dir, int nworkers, int linktype, int snaplen,
                       bool force, const output_guard &guard, std::string &err)
{
    wf.dir = dir;
    wf.files.clear();
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        err = dir + ": " + strerror(errno);
        return false;
    }
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        err = dir + ": " + strerror(errno);
        return false;
    }
    const std::vector<std::string> old = existing_worker_files(dirfd);
    // The input is never an output, with --force or without: checked before
    // anything is opened for writing or removed.
    for (const auto &name : old) {
        struct stat st;
        if (guard.has_input && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == guard.input.st_dev && st.st_ino == guard.input.st_ino) {
            err = dir + "/" + name + " is the input file: write the worker files to another directory";
            close(dirfd);
            return false;
        }
    }
    if (!old.empty() && !force) {
        err = dir + " already holds " + join(old) + " (--force replaces them)";
        close(dirfd);
        return false;
    }
    // Removing a name never follows a link: a planted one goes, its target stays.
    for (const auto &name : old)
        if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            err = dir + "/" + name + ": cannot remove it: " + strerror(errno);
            close(dirfd);
            return false;
        }

    pcap_t *dead = pcap_open_dead(linktype, snaplen);
    if (dead == nullptr) {
        err = dir + ": cannot write link type " + std::to_string(linktype);
        close(dirfd);
        return false;
    }
    wf.files.resize((size_t)nworkers);
    bool ok = true;
    for (int t = 0; t < nworkers && ok; t++) {
        worker_file &f = wf.files[(size_t)t];
        const std::string name = "worker-" + std::to_string(t) + ".pcap";
        f.path = dir + "/" + name;
        f.fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f.fd < 0) {
            err = f.path + ": " + strerror(errno) + (errno == EEXIST ? " (something else created it meanwhile)" : "");
            ok = false;
            break;
        }
        int dupfd = fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
        FILE *fp = dupfd >= 0 ? fdopen(dupfd, "w") : nullptr;
        if (fp == nullptr) {
            err = f.path + ": " + strerror(errno);
            if (dupfd >= 0)
                close(dupfd);
            ok = false;
            break;
        }
        f.dumper = pcap_dump_fopen(dead, fp);
        if (f.dumper == nullptr) {
            err = f.path + ": " + pcap_geterr(dead);
            fclose(fp);
            ok = false;
        }
    }
    pcap_close(dead);
    close(dirfd);
    if (!ok)
        close_all(wf);
    return ok;
}

void worker_files_write(worker_files &wf, int t, const raw_pkt_t *pkt)
{
    worker_file &f = wf.files[(size_t)t];
    if (f.dumper == nullptr || f.error != 0)
        return;
    pcap_pkthdr h{};
    h.ts = pkt->raw_pkt_ts;
    h.caplen = h.len = (bpf_u_int32)pkt->raw_pkt_len;
    FILE *fp = pcap_dump_file(f.dumper);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char *>(f.dumper), &h, static_cast<const u_char *>(pkt->raw_pkt_data));
    // pcap_dump says nothing of a failed write: the stream's error flag does.
    // The frames counted are those handed over before the first failure.
    if (ferror(fp))
        f.error = errno != 0 ? errno : EIO;
    else
        f.frames++;
}

std::vector<std::string> worker_files_close(worker_files &wf)
{
    std::vector<std::string> bad;
    for (auto &f : wf.files) {
        if (f.dumper != nullptr) {
            errno = 0;
            if (f.error == 0 && (pcap_dump_flush(f.dumper) != 0 || ferror(pcap_dump_file(f.dumper))))
                f.error = errno != 0 ? errno : EIO;
            pcap_dump_close(f.dumper);
            f.dumper = nullptr;
        }
        if (f.fd >= 0) {
            if (close(f.fd) != 0 && f.error == 0)
                f.error = errno;
            f.fd = -1;
        }
        if (f.error != 0)
            bad.push_back(f.path + ": incomplete (the write failed after " + std::to_string(f.frames) +
                          " frames): " + strerror(f.error));
    }
    return bad;
}

nlohmann::ordered_json worker_files_json(const worker_files &wf)
{
    auto files = nlohmann::ordered_json::array();
    auto incomplete = nlohmann::ordered_json::array();
    for (size_t t = 0; t < wf.files.size(); t++) {
        const worker_file &f = wf.files[t];
        files.push_back({{"worker", t}, {"path", f.path}, {"frames", f.frames}, {"complete", f.error == 0}});
        if (f.error != 0)
            incomplete.push_back(f.path);
    }
    return {{"dir", wf.dir}, {"files", files}, {"incomplete", incomplete}};
}
