# SPDX-License-Identifier: BSD-3-Clause
# The interface-only host (iface_host.cpp): built from include/ alone, with
# no object of the back end or of the reference host, it loads the built
# library and replays real and generated captures with 1 and 5 workers,
# judged by tshark as the pktio replays are. Needs root: the back end opens a
# packet socket per worker.
add_executable(pio_iface_host ${CMAKE_CURRENT_LIST_DIR}/iface_host.cpp)
target_include_directories(pio_iface_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pio_iface_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads pio_warnings)
# The back end resolves the host's services and variables from here.
set_target_properties(pio_iface_host PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(pio_iface_host packet_io_pcap)

set(PIO_IFACE_HOST_ARGS --host $<TARGET_FILE:pio_iface_host> --lib $<TARGET_FILE:packet_io_pcap> --workers 1,5)
foreach(cap ${PIO_CAPTURES})
  get_filename_component(name ${cap} NAME)
  add_test(NAME iface_host.${name}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py ${PIO_IFACE_HOST_ARGS} --capture ${cap} --oracle ${cap}.json)
  set_tests_properties(iface_host.${name} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
foreach(gname ${PIO_GENERATED_CAPTURES})
  set(gargs ${PIO_GENCAP_ARGS_${gname}})
  add_test(NAME iface_host.generated-${gname}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py ${PIO_IFACE_HOST_ARGS}
      --capture generated-${gname}.pcap --generate "${gargs}" --gencap $<TARGET_FILE:pio_gencap>)
  set_tests_properties(iface_host.generated-${gname} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
