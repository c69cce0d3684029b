# SPDX-License-Identifier: BSD-3-Clause
# Live capture, drop accounting and two capture threads on veth pairs in a
# private network namespace, with a test host inside the back end (root).
pio_test(test_live SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_live.cpp LABELS root TIMEOUT 120)
