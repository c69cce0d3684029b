# SPDX-License-Identifier: BSD-3-Clause
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# the packages of the run-time libraries lose the postinst and postrm that
# cpack writes to call ldconfig. dpkg runs ldconfig by the packages' trigger
# (cmake/debian/triggers), and a package with a postrm stays in state rc
# after apt-get remove, until it is purged.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir "${deb}.tree")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb}: ${rc}")
  endif()
  if(EXISTS "${dir}/DEBIAN/postinst" OR EXISTS "${dir}/DEBIAN/postrm")
    file(REMOVE "${dir}/DEBIAN/postinst" "${dir}/DEBIAN/postrm")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${dir}" "${deb}" OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -b ${deb}: ${rc}")
    endif()
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
