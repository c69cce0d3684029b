// SPDX-License-Identifier: BSD-3-Clause
// Runs the back end in a child process, as a host would, and collects what
// it printed and how it ended. The module's state lives for the life of the
// process and dl_io_run never returns, so every start-up lives in a child.
#ifndef TESTS_REPLAY_CHILD_H
#define TESTS_REPLAY_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pio_test {

struct child_result {
    std::string out; // standard output and standard error, interleaved
    int status = -1; // exit status, or -1 when killed
    bool timed_out = false;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    bool has(const std::string &s) const { return out.find(s) != std::string::npos; }
    bool exited(int code) const { return status == code; }
};

// What a sanitizer prints when it finds a fault: a child that ends with
// _exit skips the sanitizers' own exit check, so its output is read instead.
inline bool has_sanitizer_report(const std::string &out)
{
    for (const char *mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
        if (out.find(mark) != std::string::npos)
            return true;
    return false;
}

// Runs body in a child whose working directory is dir, with stdout and
// stderr on one pipe (line buffered). Kills it after timeout_s. Every child
// runner of the tests comes here, for the one sanitizer check below.
inline child_result run_child(const std::string &dir, const std::function<void()> &body, int timeout_s = 30)
{
    child_result r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        body();
        fflush(nullptr);
        _exit(98); // body should end the process itself
    }
    close(p[1]);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    char buf[65536];
    for (;;) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        int left_ms = timeout_s * 1000 - (int)((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
        if (left_ms <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, left_ms) <= 0)
            continue;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // A sanitizer report in the child fails the case whatever its status.
    if (has_sanitizer_report(r.out)) {
        fprintf(stderr, "sanitizer report in child:\n%s\n", r.out.c_str());
        r.status = -2;
    }
    return r;
}

// A fresh temporary directory, removed with its contents on destruction.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/pio_test_XXXXXX";
        path = mkdtemp(t) ? t : "/tmp";
    }
    ~temp_dir()
    {
        if (path != "/tmp")
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// A whole file as a string (empty if it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace pio_test

#endif
