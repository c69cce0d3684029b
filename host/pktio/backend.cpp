#include "backend.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

static std::string exe_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool backend_load(backend &be, const std::string &path, std::string &err)
{
    std::vector<std::string> tries;
    if (!path.empty()) {
        tries.push_back(path);
    } else {
        std::string dir = exe_dir();
        tries = {dir + "/libpacket_io_pcap.so", dir + "/../lib/libpacket_io_pcap.so",
                 dir + "/../lib64/libpacket_io_pcap.so", "libpacket_io_pcap.so"};
    }
    std::string reasons;
    for (const auto &t : tries) {
        if (t.find('/') != std::string::npos && access(t.c_str(), F_OK) != 0)
            continue;
        be.dl = dlopen(t.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (be.dl != nullptr) {
            be.path = t;
            break;
        }
        reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    if (be.dl == nullptr) {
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
