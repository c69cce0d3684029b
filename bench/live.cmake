# SPDX-License-Identifier: BSD-3-Clause
# The loss-free live rate of pktio bridge on veth pairs (root; prints a table):
#   cmake --build build --target bench_live_bridge
add_custom_target(bench_live_bridge
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/live_bridge.sh ${CMAKE_BINARY_DIR}
  DEPENDS pktio pio_gencap packet_io_pcap
  USES_TERMINAL
  COMMENT "pktio bridge: loss-free rate over veth pairs")

# The back end in-line at a steady rate: CPU and latency against a bare
# libpcap bridge and reader (root; prints a table):
#   cmake --build build --target bench_live_inline
add_custom_target(bench_live_inline
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/live_inline.sh ${CMAKE_BINARY_DIR}
  DEPENDS bench_live pio_gencap packet_io_pcap
  USES_TERMINAL
  COMMENT "in-line CPU and latency: the back end against a bare libpcap bridge")
