# The replay benchmark host (bench/run prints its tables): loads the back end
# as pktio does and exports the host services to it.
add_executable(bench_replay ${CMAKE_CURRENT_LIST_DIR}/bench_replay.cpp ${PROJECT_SOURCE_DIR}/host/pktio/backend.cpp
  ${PROJECT_SOURCE_DIR}/host/pktio/host_util.cpp)
set_target_properties(bench_replay PROPERTIES ENABLE_EXPORTS ON BUILD_RPATH "${CMAKE_BINARY_DIR}")
target_link_options(bench_replay PRIVATE -Wl,--no-as-needed)
target_include_directories(bench_replay PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/host/pktio ${PIO_GENERATED_DIR})
target_link_libraries(bench_replay PRIVATE kova_services kova_support PkgConfig::PCAP ${CMAKE_DL_LIBS}
  Threads::Threads pio_warnings)
add_dependencies(bench_replay packet_io_pcap)

# The same host linked with the back end's objects, to try frame-copy
# allocators through the seams; the back end's condition waits are wrapped.
add_executable(bench_frame_alloc ${CMAKE_CURRENT_LIST_DIR}/bench_replay.cpp)
target_compile_definitions(bench_frame_alloc PRIVATE PIO_BENCH_OBJECTS=1)
target_include_directories(bench_frame_alloc PRIVATE ${PROJECT_SOURCE_DIR}/host/pktio ${PIO_GENERATED_DIR})
target_link_libraries(bench_frame_alloc PRIVATE packet_io_objs kova_support kova_services
  ${CMAKE_DL_LIBS} Threads::Threads pio_warnings)
target_link_options(bench_frame_alloc PRIVATE -Wl,--wrap=pthread_cond_wait)
