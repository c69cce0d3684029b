# SPDX-License-Identifier: BSD-3-Clause
# pktio run as a user runs it on hostile inputs and outputs: odd file names,
# FIFOs and standard input, capture files cut mid-record, other link types,
# closed descriptors, planted links, full disks (root: packet sockets).
find_package(nlohmann_json CONFIG REQUIRED)
pio_test(test_pktio_inputs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pktio_inputs.cpp LABELS root TIMEOUT 180
  LIBS nlohmann_json::nlohmann_json PkgConfig::PCAP)
add_dependencies(test_pktio_inputs pktio packet_io_pcap pio_gencap)
