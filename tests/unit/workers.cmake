# SPDX-License-Identifier: BSD-3-Clause
pio_test(test_workers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_workers.cpp DOUBLES)
pio_test(test_workers_veth SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_workers_veth.cpp DOUBLES LABELS root)
pio_test(test_handoff SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff.cpp DOUBLES)
pio_test(test_forward_csum SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forward_csum.cpp)
pio_test(test_forward_burst SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forward_burst.cpp DOUBLES)
