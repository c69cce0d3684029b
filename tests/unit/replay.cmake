# SPDX-License-Identifier: BSD-3-Clause
pio_test(test_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_replay.cpp TIMEOUT 120)
