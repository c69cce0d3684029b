# SPDX-License-Identifier: BSD-3-Clause
# pktio capture and pktio bridge on veth pairs in a private network namespace,
# fed by tcpreplay and judged by tcpdump and the kernel's counters (root).
find_package(nlohmann_json CONFIG REQUIRED)
pio_test(test_live_pktio SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_live_pktio.cpp LABELS root TIMEOUT 120
  LIBS nlohmann_json::nlohmann_json PkgConfig::PCAP)
add_dependencies(test_live_pktio pktio)
