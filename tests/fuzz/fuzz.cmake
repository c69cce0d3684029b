# SPDX-License-Identifier: BSD-3-Clause
# Fuzz targets. A PIO_FUZZ build (clang) makes the libFuzzer programs
# fuzz_<target>; every other build makes fuzz_<target>_replay, which runs the
# kept inputs (tests/fuzz/regressions/<target>/ and seeds made from the
# captures) as a test under whatever sanitizer that build has.
set(PIO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PIO_FUZZ_TARGETS intake locator segment capfile)

add_executable(pio_fuzz_seeds ${PIO_FUZZ_DIR}/fuzz_seeds.cpp)
target_link_libraries(pio_fuzz_seeds PRIVATE PkgConfig::PCAP pio_warnings)
target_include_directories(pio_fuzz_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/support)

# The host that the capture-file target replays each input with.
add_executable(capfile_host ${PIO_FUZZ_DIR}/capfile_host.cpp)
target_link_libraries(capfile_host PRIVATE packet_io_objs kova_support kova_services Threads::Threads pio_warnings)

function(pio_fuzz_program exe target)
  add_executable(${exe} ${PIO_FUZZ_DIR}/fuzz_${target}.cpp)
  target_link_libraries(${exe} PRIVATE packet_io_objs kova_support kova_services Threads::Threads pio_warnings)
  target_include_directories(${exe} PRIVATE ${PIO_FUZZ_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/support
    ${PROJECT_SOURCE_DIR}/host/services)
  target_compile_definitions(${exe} PRIVATE PIO_CAPFILE_HOST="$<TARGET_FILE:capfile_host>")
  add_dependencies(${exe} capfile_host)
endfunction()

if(PIO_FUZZ)
  foreach(t ${PIO_FUZZ_TARGETS})
    pio_fuzz_program(fuzz_${t} ${t})
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  endforeach()
  add_custom_target(fuzz_all DEPENDS fuzz_intake fuzz_locator fuzz_segment fuzz_capfile pio_fuzz_seeds pio_gencap)
else()
  add_test(NAME fuzz_seeds COMMAND sh ${PIO_FUZZ_DIR}/make_seeds.sh $<TARGET_FILE:pio_gencap>
    $<TARGET_FILE:pio_fuzz_seeds> ${CMAKE_BINARY_DIR}/fuzz-seeds ${PROJECT_SOURCE_DIR}/../shared/captures)
  set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP fuzz_seeds LABELS fuzz TIMEOUT 120)
  foreach(t ${PIO_FUZZ_TARGETS})
    pio_fuzz_program(fuzz_${t}_replay ${t})
    target_compile_definitions(fuzz_${t}_replay PRIVATE PIO_FUZZ_REPLAY_MAIN)
    add_test(NAME fuzz_regress.${t} COMMAND fuzz_${t}_replay ${PIO_FUZZ_DIR}/regressions/${t}
      ${CMAKE_BINARY_DIR}/fuzz-seeds/${t})
    # intake and capfile open packet sockets: they skip (77) without root.
    set_tests_properties(fuzz_regress.${t} PROPERTIES FIXTURES_REQUIRED fuzz_seeds LABELS fuzz
      SKIP_RETURN_CODE 77 TIMEOUT 600)
  endforeach()
endif()
