// SPDX-License-Identifier: BSD-3-Clause
#include "backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include "host_util.h"

bool backend_load(backend &be, const std::string &path, std::string &err)
{
    std::vector<std::string> tries;
    if (!path.empty()) {
        tries.push_back(path);
    } else {
        std::string exe = pktio_path();
        auto slash = exe.rfind('/');
        std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
        // Beside pktio (the build tree), in the prefix it is installed in,
        // then by the SONAME as the loader finds it (pktio's RUNPATH, the
        // system's libraries: the runtime package holds no link name), and
        // last by the link name.
        tries = {dir + "/libpacket_io_pcap.so", dir + "/../lib/libpacket_io_pcap.so",
                 dir + "/../lib64/libpacket_io_pcap.so", "libpacket_io_pcap.so.1", "libpacket_io_pcap.so"};
    }
    std::string reasons;
    for (const auto &t : tries) {
        if (path.empty() && t.find('/') != std::string::npos && access(t.c_str(), F_OK) != 0)
            continue;
        be.dl = dlopen(t.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (be.dl != nullptr) {
            be.path = t;
            break;
        }
        reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    if (be.dl == nullptr) {
        // dlerror's text starts with the name it tried.
        if (!path.empty())
            err = "--backend " + reasons;
        else
            err = "cannot load the back end libpacket_io_pcap.so" +
                  (reasons.empty() ? std::string(" (not found next to pktio or in ../lib; use --backend PATH)")
                                   : ": " + reasons);
        return false;
    }
    // Functions that this build of the back end does not offer stay null;
    // each command checks for what it needs.
#define PKTIO_FN(name) be.name = reinterpret_cast<decltype(be.name)>(dlsym(be.dl, #name));
#include "backend_functions.inc"
#undef PKTIO_FN
    be.version_variable = static_cast<int *>(dlsym(be.dl, "g_pcap_version_VERSION_20170120"));
    return true;
}

bool backend_apply(const backend &be, const backend_settings &s, std::string &err)
{
    int refused = be.dl_io_set_cap_mode(s.cap_mode) | be.dl_io_set_topology_mode(s.topology) |
                  be.dl_io_set_work_thread_num(s.workers) | be.dl_io_set_cap_buf_queue(s.queue) |
                  be.dl_io_set_capture_filter(s.filter.c_str());
    if (s.devices.size() == 2)
        refused |= be.dl_io_set_capdev_serial(s.devices[0].c_str(), s.devices[1].c_str());
    else if (s.devices.size() == 1)
        refused |= be.dl_io_set_capdev_parallel(s.devices[0].c_str());
    if (refused != 0) {
        err = "the back end refused a setting (workers " + std::to_string(s.workers) + ", queue " +
              std::to_string(s.queue) + ", filter '" + s.filter + "')";
        return false;
    }
    return true;
}
