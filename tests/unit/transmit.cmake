# SPDX-License-Identifier: BSD-3-Clause
# Transmission: segmentation and the send paths through the send seam, and
# real sends onto veth pairs in private network namespaces.
pio_test(test_segment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_segment.cpp DOUBLES)
pio_test(test_transmit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmit.cpp DOUBLES)
pio_test(test_transmit_veth SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmit_veth.cpp LABELS root)
# pktio send runs as a separate process; the test needs it and the back end built.
find_package(nlohmann_json CONFIG REQUIRED)
pio_test(test_pktio_send SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pktio_send.cpp LABELS root
  LIBS nlohmann_json::nlohmann_json)
add_dependencies(test_pktio_send pktio packet_io_pcap)
