// SPDX-License-Identifier: BSD-3-Clause
// A test host in a child process of its own inside a private network
// namespace: the child's gtest failures make its status 3, a missing
// privilege 4, and its output comes back with it.
#ifndef TESTS_NETNS_CHILD_H
#define TESTS_NETNS_CHILD_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "netns.h"
#include "replay_child.h"

namespace pio_test {

template <class F> child_result run_in_private_netns(const std::string &dir, F body, int timeout_s)
{
    return run_child(
        dir,
        [&] {
            std::string why;
            if (!enter_private_netns(why)) {
                printf("%s\n", why.c_str());
                _exit(4);
            }
            body();
            fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 3 : 0);
        },
        timeout_s);
}

} // namespace pio_test

#endif
