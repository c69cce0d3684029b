# SPDX-License-Identifier: BSD-3-Clause
# The README's first command, in a fresh copy of the tree (a build of its
# own, plain: once per test run is enough).
if(NOT PIO_SANITIZE AND NOT PIO_TSAN AND NOT PIO_FUZZ)
  add_test(NAME demo COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_check.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(demo PROPERTIES LABELS "e2e;root" TIMEOUT 900 SKIP_RETURN_CODE 77)
else()
  # Listed as skipped, with the reason, rather than missing.
  add_test(NAME demo COMMAND sh -c "echo 'skipped: the demo builds and runs a plain build of its own; run it from a plain build'; exit 77")
  set_tests_properties(demo PROPERTIES LABELS "e2e;root" SKIP_RETURN_CODE 77)
endif()
