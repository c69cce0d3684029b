# SPDX-License-Identifier: BSD-3-Clause
# pktio's conversation counts, from pktio's own library.
# The sweep to 400k pairs against an ordered map takes 8 s in a plain build
# and several times that under the thread sanitizer on a loaded machine.
pio_test(test_conv_census TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_conv_census.cpp LIBS pktio_core)
