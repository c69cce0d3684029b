# SPDX-License-Identifier: BSD-3-Clause
# The host's contract over every mode the back end runs in: one table of
# modes, each behaviour a parameterised test over it (root: veth devices in
# private network namespaces).
pio_test(test_modes SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_modes.cpp LABELS root TIMEOUT 180)
