// SPDX-License-Identifier: BSD-3-Clause
// A host that loads the built back end with dlopen, as pktio does, and
// resolves and calls the control surface by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "packet_io.h"

namespace {

TEST(Dlopen, LoadsAndAnswersTheGetters)
{
    void *dl = dlopen(PIO_BACKEND_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    auto version = reinterpret_cast<decltype(&dl_io_get_version)>(dlsym(dl, "dl_io_get_version"));
    auto app_drop = reinterpret_cast<decltype(&dl_io_get_app_drop_num)>(dlsym(dl, "dl_io_get_app_drop_num"));
    auto lib_drop = reinterpret_cast<decltype(&dl_io_get_lib_drop_num)>(dlsym(dl, "dl_io_get_lib_drop_num"));
    auto set_workers = reinterpret_cast<decltype(&dl_io_set_work_thread_num)>(dlsym(dl, "dl_io_set_work_thread_num"));
    auto variable = static_cast<int *>(dlsym(dl, "g_pcap_version_VERSION_20170120"));
    ASSERT_TRUE(version && app_drop && lib_drop && set_workers && variable);
    EXPECT_EQ(version(), 20170120);
    EXPECT_EQ(*variable, 0);
    EXPECT_EQ(app_drop(0), 0);
    EXPECT_EQ(app_drop(127), 0);
    EXPECT_EQ(lib_drop(), 0);
    EXPECT_EQ(set_workers(129), -1);
    EXPECT_EQ(set_workers(8), 0);
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(dl, "g_pcap_work_thread_num"), nullptr);
    EXPECT_EQ(dlsym(dl, "pcap_dispatch_hash"), nullptr);
    dlclose(dl);
}

} // namespace
