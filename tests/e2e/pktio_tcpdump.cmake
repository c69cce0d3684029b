# SPDX-License-Identifier: BSD-3-Clause
# pktio beside tcpdump on the same inputs: -w's files byte for byte, the
# command line's forms (root: namespaces, a run as another user).
set(PKTIO_TCPDUMP_SANITIZED)
if(PIO_SANITIZE OR PIO_TSAN)
  set(PKTIO_TCPDUMP_SANITIZED --sanitized)
endif()
add_test(NAME pktio_tcpdump
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/pktio_tcpdump_check.py --pktio $<TARGET_FILE:pktio>
    --gencap $<TARGET_FILE:pio_gencap> --captures ${PROJECT_SOURCE_DIR}/../shared/captures ${PKTIO_TCPDUMP_SANITIZED})
set_tests_properties(pktio_tcpdump PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77
  RESOURCE_LOCK veth_traffic)
