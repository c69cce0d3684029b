# SPDX-License-Identifier: BSD-3-Clause
# A benchmark host that loads the back end as pktio does and exports the
# host services to it.
function(pio_bench_host name source)
  add_executable(${name} ${source})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON BUILD_RPATH "${CMAKE_BINARY_DIR}")
  target_link_options(${name} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${name} PRIVATE pktio_core kova_services kova_support PkgConfig::PCAP ${CMAKE_DL_LIBS}
    Threads::Threads pio_warnings)
  add_dependencies(${name} packet_io_pcap)
endfunction()

# The replay benchmark host (bench/run prints its tables).
pio_bench_host(bench_replay ${CMAKE_CURRENT_LIST_DIR}/bench_replay.cpp)

# The same host linked with the back end's objects, to try frame-copy
# allocators through the seams; the back end's condition waits are wrapped.
add_executable(bench_frame_alloc ${CMAKE_CURRENT_LIST_DIR}/bench_replay.cpp)
target_compile_definitions(bench_frame_alloc PRIVATE PIO_BENCH_OBJECTS=1)
target_link_libraries(bench_frame_alloc PRIVATE packet_io_objs pktio_core kova_support kova_services
  ${CMAKE_DL_LIBS} Threads::Threads pio_warnings)
target_link_options(bench_frame_alloc PRIVATE -Wl,--wrap=pthread_cond_wait)

# Live capture-to-callback latency and CPU, the back end against bare libpcap
# in immediate mode (bench/live_latency.sh drives it).
pio_bench_host(bench_live ${CMAKE_CURRENT_LIST_DIR}/bench_live.cpp)
