# SPDX-License-Identifier: BSD-3-Clause
# pktio's conversation counts, built from its own source.
# The sweep to 400k pairs against an ordered map takes 8 s in a plain build
# and several times that under the thread sanitizer on a loaded machine.
pio_test(test_conv_census TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_conv_census.cpp
  ${PROJECT_SOURCE_DIR}/host/pktio/conv_census.cpp)
target_include_directories(test_conv_census PRIVATE ${PROJECT_SOURCE_DIR}/host/pktio)
