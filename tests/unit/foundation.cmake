# SPDX-License-Identifier: BSD-3-Clause
pio_test(test_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control.cpp DOUBLES)
pio_test(test_support SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp DOUBLES)

add_test(NAME exports COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh
  $<TARGET_FILE:packet_io_pcap> ${PIO_GENERATED_DIR}/exported_names.txt)
set_tests_properties(exports PROPERTIES LABELS unit)
pio_test(test_checksum SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_checksum.cpp)

# A host of its own: the reference services and support library, and the back
# end loaded at run time.
add_executable(test_dlopen ${CMAKE_CURRENT_LIST_DIR}/test_dlopen.cpp)
set_target_properties(test_dlopen PROPERTIES ENABLE_EXPORTS ON)
target_link_options(test_dlopen PRIVATE -Wl,--no-as-needed)
target_link_libraries(test_dlopen PRIVATE kova_services kova_support GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS} pio_warnings)
target_include_directories(test_dlopen PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(test_dlopen PRIVATE PIO_BACKEND_PATH="$<TARGET_FILE:packet_io_pcap>")
add_dependencies(test_dlopen packet_io_pcap)
gtest_discover_tests(test_dlopen DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
