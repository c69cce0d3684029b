# SPDX-License-Identifier: BSD-3-Clause
# Soak tests: long, bounded in time, each run alone after the other tests
# (scripts/test.sh runs the label soak on its own, in the plain stage).
pio_test(test_soak_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_replay.cpp LABELS soak root TIMEOUT 900)
target_compile_definitions(test_soak_replay PRIVATE PIO_GENCAP="$<TARGET_FILE:pio_gencap>")
add_dependencies(test_soak_replay pio_gencap)

# Live capture faults on veth devices in a private namespace (short).
pio_test(test_live_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_live_faults.cpp LABELS root TIMEOUT 120)
target_compile_definitions(test_live_faults PRIVATE PIO_GENCAP="$<TARGET_FILE:pio_gencap>")
target_include_directories(test_live_faults PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(test_live_faults pio_gencap)

pio_test(test_soak_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_bridge.cpp LABELS soak root TIMEOUT 300)
target_compile_definitions(test_soak_bridge PRIVATE PIO_GENCAP="$<TARGET_FILE:pio_gencap>")
target_include_directories(test_soak_bridge PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(test_soak_bridge pio_gencap)
