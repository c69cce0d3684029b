# SPDX-License-Identifier: BSD-3-Clause
# What the hand-off promises a host: a replay finishes at every queue depth
# and under memory pressure, with every frame once and in order per worker;
# a frame read is not held back behind later ones; live, what waits for a
# worker stays within its queue depth; a replay does not hold one worker's
# frames behind another that is slow. The sweep's pieces run side by side.
pio_test(test_handoff_sweep SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff_sweep.cpp TIMEOUT 900)
pio_test(test_handoff_live_bound SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff_live_bound.cpp DOUBLES)
pio_test(test_handoff_replay_bound SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff_replay_bound.cpp DOUBLES)
