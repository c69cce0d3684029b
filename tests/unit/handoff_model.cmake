# SPDX-License-Identifier: BSD-3-Clause
pio_test(test_handoff_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff_model.cpp DOUBLES TIMEOUT 600)
pio_test(test_wake_chain_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wake_chain_model.cpp DOUBLES TIMEOUT 600)
