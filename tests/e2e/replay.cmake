# SPDX-License-Identifier: BSD-3-Clause
# Replays of real captures (and of generated ones) through pktio, judged by
# tshark. Needs root: the back end opens a packet socket per worker.
# The real captures and their oracle figures live beside the repository, in
# ../shared/captures; the generated ones need only the repository.
set(PIO_CAPTURES_DIR ${PROJECT_SOURCE_DIR}/../shared/captures)
file(GLOB PIO_CAPTURES ${PIO_CAPTURES_DIR}/*.pcap ${PIO_CAPTURES_DIR}/*.pcapng)
if(NOT PIO_CAPTURES)
  add_test(NAME replay_capture.shared_captures COMMAND sh -c
    "echo 'SKIP: no real captures: ${PIO_CAPTURES_DIR} is not there (a clone without ../shared)'; exit 77")
  set_tests_properties(replay_capture.shared_captures PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77)
endif()
foreach(cap ${PIO_CAPTURES})
  get_filename_component(name ${cap} NAME)
  add_test(NAME replay_capture.${name}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py --pktio $<TARGET_FILE:pktio>
      --capture ${cap} --oracle ${cap}.json)
  set_tests_properties(replay_capture.${name} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# Generated captures and their pio_gencap arguments (replay_iface_host.cmake
# replays them too).
set(PIO_GENERATED_CAPTURES mixed imix encap)
set(PIO_GENCAP_ARGS_mixed "20000 --pairs 300 --size mixed --mix mixed --seed 3")
set(PIO_GENCAP_ARGS_imix "5000 --pairs 50 --size imix --mix plain --seed 4")
set(PIO_GENCAP_ARGS_encap "6000 --pairs 90 --size mixed --mix encap --seed 5")
foreach(gname ${PIO_GENERATED_CAPTURES})
  set(gargs ${PIO_GENCAP_ARGS_${gname}})
  add_test(NAME replay_generated.${gname}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py --pktio $<TARGET_FILE:pktio>
      --capture generated-${gname}.pcap --generate "${gargs}" --gencap $<TARGET_FILE:pio_gencap>)
  set_tests_properties(replay_generated.${gname} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
