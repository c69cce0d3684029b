// SPDX-License-Identifier: BSD-3-Clause
// Network namespaces and veth pairs for tests on real devices. Everything is
// created inside a namespace of the test's own, so no frame can leave it, and
// the kernel removes the devices with the namespace when the process ends,
// whether the test passed or not.
#ifndef TESTS_NETNS_H
#define TESTS_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace pio_test {

inline bool is_root() { return geteuid() == 0; }

inline int sh(const std::string &cmd)
{
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Moves the calling thread (call it first thing, before any other thread
// exists) into a new network namespace. Returns false with a reason.
inline bool enter_private_netns(std::string &why)
{
    if (!is_root()) {
        why = "needs root (network namespaces and veth devices)";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        why = "unshare(CLONE_NEWNET) failed";
        return false;
    }
    sh("ip link set lo up");
    return true;
}

// A unique device-name stem of at most 9 characters, so that stem + a
// 4-character suffix stays within 13.
inline std::string dev_stem(const char *tag)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%.3s%05d", tag, (int)(getpid() % 100000));
    return buf;
}

inline void quiet_device(const std::string &dev)
{
    // No IPv6 autoconfiguration noise on test devices: only the test's frames.
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6") << "1";
}

// Creates the pair a <-> b in the current namespace, both up and quiet.
inline bool make_veth(const std::string &a, const std::string &b)
{
    if (sh("ip link add " + a + " type veth peer name " + b) != 0)
        return false;
    quiet_device(a);
    quiet_device(b);
    return sh("ip link set " + a + " up") == 0 && sh("ip link set " + b + " up") == 0;
}

// A namespace of its own inside the test's, for an end host (its own TCP
// stack): held by a child that waits to be killed and dies with the test, so
// the namespace and every device moved into it go on any exit.
struct inner_netns {
    pid_t pid = -1;

    inner_netns() = default;
    inner_netns(const inner_netns &) = delete;
    ~inner_netns()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = 0;
        const bool up = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        return up && run("ip link set lo up") == 0;
    }

    // A shell command inside the namespace; its exit status.
    int run(const std::string &cmd) const { return sh("nsenter -t " + std::to_string(pid) + " -n sh -c '" + cmd + "'"); }

    // Moves dev (of the test's namespace) in here.
    bool take(const std::string &dev) const { return sh("ip link set " + dev + " netns " + std::to_string(pid)) == 0; }

    // body() run in a child inside the namespace; the child's pid. Its exit
    // status is body's result.
    template <class F> pid_t fork_in(F body) const
    {
        fflush(nullptr);
        pid_t c = fork();
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(125);
            _exit(body());
        }
        return c;
    }
};

} // namespace pio_test

#endif
