# SPDX-License-Identifier: BSD-3-Clause
# The paced packet-socket sender of the live-rate benchmark.
add_executable(live_send ${CMAKE_CURRENT_LIST_DIR}/live_send.c)
target_link_libraries(live_send PRIVATE pio_warnings)
