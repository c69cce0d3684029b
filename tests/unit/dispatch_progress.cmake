# SPDX-License-Identifier: BSD-3-Clause
pio_test(test_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dispatch.cpp)
pio_test(test_progress SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_progress.cpp)
