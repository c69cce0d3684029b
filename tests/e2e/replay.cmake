# Replays of real captures (and of generated ones) through pktio, judged by
# tshark. Needs root: the back end opens a packet socket per worker.
set(PIO_CAPTURES_DIR ${PROJECT_SOURCE_DIR}/../shared/captures)
file(GLOB PIO_CAPTURES ${PIO_CAPTURES_DIR}/*.pcap ${PIO_CAPTURES_DIR}/*.pcapng)
foreach(cap ${PIO_CAPTURES})
  get_filename_component(name ${cap} NAME)
  add_test(NAME replay_capture.${name}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py --pktio $<TARGET_FILE:pktio>
      --capture ${cap} --oracle ${cap}.json --oracle-script ${PIO_CAPTURES_DIR}/oracle.sh)
  set_tests_properties(replay_capture.${name} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
foreach(gen "mixed;20000 --pairs 300 --size mixed --mix mixed --seed 3" "imix;5000 --pairs 50 --size imix --mix plain --seed 4"
    "encap;6000 --pairs 90 --size mixed --mix encap --seed 5")
  list(GET gen 0 gname)
  list(GET gen 1 gargs)
  add_test(NAME replay_generated.${gname}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/replay_check.py --pktio $<TARGET_FILE:pktio>
      --capture generated-${gname}.pcap --generate "${gargs}" --gencap $<TARGET_FILE:pio_gencap>
      --oracle-script ${PIO_CAPTURES_DIR}/oracle.sh)
  set_tests_properties(replay_generated.${gname} PROPERTIES LABELS "e2e;root" TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
