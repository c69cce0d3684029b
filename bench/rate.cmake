# SPDX-License-Identifier: BSD-3-Clause
# The paced packet-socket sender of the live-rate benchmark.
add_executable(live_send ${CMAKE_CURRENT_LIST_DIR}/live_send.c)
target_link_libraries(live_send PRIVATE pio_warnings)

# The highest loss-free rate of live capture on one veth device, bare libpcap
# (block ring, immediate mode, a fanout group) against the back end (root;
# prints a table):
#   cmake --build build --target bench_live_rate
add_custom_target(bench_live_rate
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/live_rate.sh ${CMAKE_BINARY_DIR}
  DEPENDS bench_live live_send packet_io_pcap
  USES_TERMINAL
  COMMENT "live capture: loss-free rate on a veth, bare libpcap against the back end")

# The two ways a burst could leave, sendmmsg against the transmit ring (root):
#   cmake --build build --target bench_live_tx_burst
add_executable(tx_burst ${CMAKE_CURRENT_LIST_DIR}/tx_burst.c)
target_link_libraries(tx_burst PRIVATE pio_warnings)
add_custom_target(bench_live_tx_burst
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/live_tx_burst.sh ${CMAKE_BINARY_DIR}
  DEPENDS tx_burst
  USES_TERMINAL
  COMMENT "sendmmsg against the transmit ring for a worker's burst")
