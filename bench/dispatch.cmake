# SPDX-License-Identifier: BSD-3-Clause
if(benchmark_FOUND)
  add_executable(bench_dispatch ${CMAKE_CURRENT_LIST_DIR}/bench_dispatch.cpp)
  target_link_libraries(bench_dispatch PRIVATE packet_io_objs kova_support kova_services
    benchmark::benchmark Threads::Threads pio_warnings)
endif()
