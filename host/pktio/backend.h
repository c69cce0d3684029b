// SPDX-License-Identifier: BSD-3-Clause
// The back end as pktio sees it: loaded with dlopen, every function resolved
// by its exported name.
#ifndef PKTIO_BACKEND_H
#define PKTIO_BACKEND_H

#include <string>
#include <vector>

#include "packet_io.h"

struct backend {
    std::string path;
    void *dl = nullptr;
#define PKTIO_FN(name) decltype(&::name) name = nullptr;
#include "backend_functions.inc"
#undef PKTIO_FN
    int *version_variable = nullptr;
};

// Loads the back end (RTLD_NOW, so that a missing host symbol fails here).
// path empty: next to pktio, then ../lib, then the loader's search path.
// On failure returns false with the reason in err.
bool backend_load(backend &be, const std::string &path, std::string &err);

// The settings a command makes before dl_io_init.
struct backend_settings {
    int cap_mode;
    int topology;
    int workers;
    int queue;
    std::string filter;
    std::vector<std::string> devices; // live: up, then down in topology 4114
};

// Makes the settings; false with what was refused in err.
bool backend_apply(const backend &be, const backend_settings &s, std::string &err);

#endif
