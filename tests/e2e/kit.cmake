# SPDX-License-Identifier: BSD-3-Clause
# The host developer's kit: one install into a prefix of the build tree (the
# fixture "kit"), then the example hosts built and run against the installed
# files only, the pkg-config files and the CMake package, and the Debian
# packages (cpack, lintian, a scratch root). A sanitized build is no
# installable tree: these run in plain builds.
set(KIT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kit.sh)
set(KIT_PREFIX ${CMAKE_BINARY_DIR}/kit/prefix)
if(NOT PIO_SANITIZE AND NOT PIO_TSAN AND NOT PIO_FUZZ)
  add_test(NAME kit_install COMMAND sh -c "rm -rf \"$1\" && \"$2\" --install \"$3\" --prefix \"$1\" >/dev/null"
    kit_install ${KIT_PREFIX} ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  add_test(NAME kit_cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/kit)
  set_tests_properties(kit_install PROPERTIES FIXTURES_SETUP kit LABELS unit)
  set_tests_properties(kit_cleanup PROPERTIES FIXTURES_CLEANUP kit LABELS unit)

  add_test(NAME kit_files COMMAND ${KIT_SCRIPT} files ${KIT_PREFIX} "$<$<BOOL:${PIO_API_DOCS}>:${PIO_DOXYGEN}>")
  add_test(NAME kit_replay_link COMMAND ${KIT_SCRIPT} replay ${KIT_PREFIX} $<TARGET_FILE:pio_gencap> link)
  add_test(NAME kit_replay_own_services COMMAND ${KIT_SCRIPT} replay ${KIT_PREFIX} $<TARGET_FILE:pio_gencap> own)
  add_test(NAME kit_replay_dlopen COMMAND ${KIT_SCRIPT} replay ${KIT_PREFIX} $<TARGET_FILE:pio_gencap> dlopen)
  add_test(NAME kit_cmake_package COMMAND ${KIT_SCRIPT} cmake ${KIT_PREFIX} $<TARGET_FILE:pio_gencap>)
  add_test(NAME kit_inline_veth COMMAND ${KIT_SCRIPT} inline ${KIT_PREFIX} $<TARGET_FILE:pio_gencap>)
  add_test(NAME kit_deb COMMAND ${KIT_SCRIPT} deb ${CMAKE_BINARY_DIR})
  set_tests_properties(kit_files kit_replay_link kit_replay_own_services kit_replay_dlopen kit_cmake_package kit_inline_veth
    PROPERTIES FIXTURES_REQUIRED kit SKIP_RETURN_CODE 77 LABELS unit TIMEOUT 120)
  set_tests_properties(kit_cmake_package PROPERTIES FIXTURES_SETUP kit_examples)
  set_tests_properties(kit_inline_veth PROPERTIES FIXTURES_REQUIRED "kit;kit_examples" LABELS root
    RESOURCE_LOCK veth_traffic)
  # lintian takes most of its time (some 20 s alone, more on a loaded machine).
set_tests_properties(kit_deb PROPERTIES SKIP_RETURN_CODE 77 LABELS unit TIMEOUT 300)
  # cpack installs the build tree into a staging area of its own, and so does
  # kit_install into the kit prefix: both read the build tree's install
  # scripts and write its install manifest. One at a time.
  set_tests_properties(kit_install kit_deb PROPERTIES RESOURCE_LOCK build_tree_install)
else()
  # Listed as skipped, with the reason, rather than missing.
  add_test(NAME kit COMMAND sh -c "echo 'skipped: a sanitized or fuzzing build is no installable tree; the kit tests run in plain builds'; exit 77")
  set_tests_properties(kit PROPERTIES SKIP_RETURN_CODE 77 LABELS unit)
endif()

# The API reference builds without a warning (into a directory of its own,
# so that it never races the docs target or cpack's copy of build/docs).
if(PIO_DOXYGEN)
  add_test(NAME docs_warning_free COMMAND sh -c
    "out=$(mktemp -d) && { cat \"$1\"; echo \"OUTPUT_DIRECTORY = $out\"; } | \"$2\" - ; rc=$?; rm -rf \"$out\"; exit $rc"
    docs_warning_free ${CMAKE_BINARY_DIR}/Doxyfile ${PIO_DOXYGEN})
  set_tests_properties(docs_warning_free PROPERTIES LABELS unit)
endif()
