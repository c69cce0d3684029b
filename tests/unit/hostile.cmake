# SPDX-License-Identifier: BSD-3-Clause
# Hostile and broken input: frames, capture files and settings, as tables.
pio_test(test_hostile_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hostile_frames.cpp)
pio_test(test_hostile_captures SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hostile_captures.cpp LABELS root TIMEOUT 180)
