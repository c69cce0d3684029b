# SPDX-License-Identifier: BSD-3-Clause
# The fanout program, in the kernel on a veth device (root).
pio_test(test_fanout SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fanout.cpp LABELS root TIMEOUT 120)
