# SPDX-License-Identifier: BSD-3-Clause
# pktio's conversation counts, built from its own source.
pio_test(test_conv_census SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_conv_census.cpp
  ${PROJECT_SOURCE_DIR}/host/pktio/conv_census.cpp)
target_include_directories(test_conv_census PRIVATE ${PROJECT_SOURCE_DIR}/host/pktio)
