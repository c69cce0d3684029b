# SPDX-License-Identifier: BSD-3-Clause
# A 20 MB HTTP transfer through pktio bridge between network namespaces, with
# the veth devices' offloads at their defaults (TCP aggregates of up to 64 KB
# reach the bridge), in both models: IPv4, IPv6, every MTU raised to 9000
# while the bridge runs, and the bridge's expression selecting what the
# callback sees (ARP outside it still forwarded). Each case about a second.
foreach(model rtc handoff)
  foreach(case ipv4 ipv6 mtu9000 filter)
    add_test(NAME bridge_transfer_${case}_${model}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/bridge_transfer.sh $<TARGET_FILE:pktio> $<TARGET_FILE:packet_io_pcap> ${case} ${model})
    set_tests_properties(bridge_transfer_${case}_${model} PROPERTIES LABELS "e2e;root" TIMEOUT 120 SKIP_RETURN_CODE 77)
  endforeach()
endforeach()
# The aggregates cut by the kernel as a device without segmentation offload
# cuts them, judged by tshark at both ends.
add_test(NAME bridge_transfer_segments
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/bridge_transfer.sh $<TARGET_FILE:pktio> $<TARGET_FILE:packet_io_pcap> segments rtc)
set_tests_properties(bridge_transfer_segments PROPERTIES LABELS "e2e;root" TIMEOUT 120 SKIP_RETURN_CODE 77)
# --capture-filter: the capture filter's own semantics, ARP outside it black-holed.
add_test(NAME bridge_transfer_capture_filter
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/bridge_transfer.sh $<TARGET_FILE:pktio> $<TARGET_FILE:packet_io_pcap> capture_filter rtc)
set_tests_properties(bridge_transfer_capture_filter PROPERTIES LABELS "e2e;root" TIMEOUT 60 SKIP_RETURN_CODE 77)
