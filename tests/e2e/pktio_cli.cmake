# SPDX-License-Identifier: BSD-3-Clause
# pktio as a user runs it: pipes, a terminal, signals, exit statuses, the
# frame account, the working directory, and every command's --json document
# against the documented schema (root: packet sockets, a namespace of its own).
# The sanitizers need memory and descriptors of their own (shadow memory; a
# pipe to probe memory with): the resource-limit runs are for plain builds.
if(PIO_SANITIZE OR PIO_TSAN)
  set(PKTIO_CLI_SANITIZED --sanitized)
endif()
# A back end that reports the environment it finds at dl_io_init and goes no
# further: what pktio's options put there, whatever a real back end makes of it.
add_library(pktio_env_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/env_probe_backend.cpp)
target_include_directories(pktio_env_probe PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pktio_env_probe PRIVATE pio_warnings)
add_test(NAME pktio_cli
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/pktio_cli_check.py --pktio $<TARGET_FILE:pktio>
    --gencap $<TARGET_FILE:pio_gencap> --schema ${PROJECT_SOURCE_DIR}/host/pktio/pktio-report.schema.json
    --completion ${PROJECT_SOURCE_DIR}/host/pktio/pktio.bash-completion --version ${PROJECT_VERSION}
    --env-probe $<TARGET_FILE:pktio_env_probe> ${PKTIO_CLI_SANITIZED})
set_tests_properties(pktio_cli PROPERTIES LABELS "e2e;root" TIMEOUT 420 SKIP_RETURN_CODE 77
  RESOURCE_LOCK veth_traffic)
