# SPDX-License-Identifier: BSD-3-Clause
# Frames per second through the worker pool (prints a table).
add_executable(bench_pool ${CMAKE_CURRENT_LIST_DIR}/bench_pool.cpp)
target_link_libraries(bench_pool PRIVATE packet_io_objs kova_support kova_services Threads::Threads pio_warnings)
