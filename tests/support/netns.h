// SPDX-License-Identifier: BSD-3-Clause
// Network namespaces and veth pairs for tests on real devices. Everything is
// created inside a namespace of the test's own, so no frame can leave it, and
// the kernel removes the devices with the namespace when the process ends,
// whether the test passed or not.
#ifndef TESTS_NETNS_H
#define TESTS_NETNS_H

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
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

} // namespace pio_test

#endif
