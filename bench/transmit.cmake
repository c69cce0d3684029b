# SPDX-License-Identifier: BSD-3-Clause
# Transmission figures: raw sends and segmentation, next to tcpreplay.
# Run ./bench_transmit as root (it makes a private network namespace).
add_executable(bench_transmit ${CMAKE_CURRENT_LIST_DIR}/bench_transmit.cpp)
target_link_libraries(bench_transmit PRIVATE packet_io_objs kova_support kova_services
  Threads::Threads pio_warnings)
target_include_directories(bench_transmit PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
