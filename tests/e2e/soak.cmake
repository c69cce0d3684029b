# Soak tests: long, bounded in time, each run alone after the other tests
# (scripts/test.sh runs the label soak on its own, in the plain stage).
pio_test(test_soak_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_soak_replay.cpp LABELS soak root TIMEOUT 900)
target_compile_definitions(test_soak_replay PRIVATE PIO_GENCAP="$<TARGET_FILE:pio_gencap>")
add_dependencies(test_soak_replay pio_gencap)
