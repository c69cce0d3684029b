# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages: `cpack -G DEB` in a build tree packs the Debian
# layout of cmake/kit.cmake, split as Debian splits a library:
#   libpacket-io-pcap1     the back end, libpacket_io_pcap.so.1
#   libkova-support1       the reference support library, libkova_support.so.1
#                          (pktio and hosts of the reference kit need it, a
#                          host with services of its own does not)
#   libpacket-io-pcap-dev  headers, .so links, libkova_services.a,
#                          pkg-config files, CMake package, guide, examples
#   pktio                  the reference host's command
# Each holds, under /usr/share/doc/<package>, a machine-readable copyright
# (from LICENSE), the project's changes (changelog.gz, from CHANGELOG.md) and
# the packaging's (changelog.Debian.gz, from cmake/debian/changelog, whose
# latest entry gives the Debian revision of the package version).
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(STATUS "Debian packages: no multiarch triplet for this compiler; cpack -G DEB is not set up")
  return()
endif()

set(PIO_DEB_PACKAGES backend libpacket-io-pcap1 support libkova-support1 dev libpacket-io-pcap-dev pktio pktio)
set(PIO_DEB_DIR ${CMAKE_BINARY_DIR}/deb)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "packet_io authors <packet-io@example.invalid>")

pio_install_kit(deb LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/libpacket-io-pcap-dev DEB)

# copyright, in the machine-readable format: the holder and the license
# text taken from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no Copyright line")
endif()
set(PIO_COPYRIGHT ${CMAKE_MATCH_1})
string(FIND "${license}" "Redistribution and use" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(PIO_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PIO_DEB_DIR}/copyright @ONLY)

# The package version: the project's, and the Debian revision of the
# latest entry of the packaging's changelog (a new project version needs an
# entry of its own there).
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog top LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
if(NOT top MATCHES "^packet-io-pcap \\(([^-)]+)-([^)]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: no version in its first line '${top}'")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: its latest entry is for ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1 at its top")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# The changelogs and the manual page, compressed as Debian wants them:
# gzip -9n, without name or time stamp, so that the packages are reproducible.
set(deb_gz)
foreach(from_to IN ITEMS "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog"
    "${PROJECT_SOURCE_DIR}/cmake/debian/changelog|changelog.Debian" "${CMAKE_BINARY_DIR}/pktio.1|pktio.1")
  string(REPLACE "|" ";" from_to "${from_to}")
  list(GET from_to 0 from)
  list(GET from_to 1 to)
  add_custom_command(OUTPUT ${PIO_DEB_DIR}/${to}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${from} ${PIO_DEB_DIR}/${to}
    COMMAND gzip -9nf ${PIO_DEB_DIR}/${to}
    DEPENDS ${from} VERBATIM)
  list(APPEND deb_gz ${PIO_DEB_DIR}/${to}.gz)
endforeach()
add_custom_target(pio_deb_files ALL DEPENDS ${deb_gz})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
while(PIO_DEB_PACKAGES)
  list(POP_FRONT PIO_DEB_PACKAGES component package)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package})
  install(FILES ${PIO_DEB_DIR}/copyright ${PIO_DEB_DIR}/changelog.gz ${PIO_DEB_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  # The one package of 1.0.0 is split into these.
  set(CPACK_DEBIAN_${c}_PACKAGE_CONFLICTS packet-io-pcap)
  set(CPACK_DEBIAN_${c}_PACKAGE_REPLACES packet-io-pcap)
endwhile()

set(CPACK_PACKAGE_NAME packet-io-pcap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the packet_io authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Run-time dependencies from the binaries' own needs (libpcap, the C++
# runtime, ...). pktio's support library is in another package: dpkg-shlibdeps
# finds it in the build tree, and the Depends on the package is written out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The libraries' symbols files, as Debian's libraries ship them: made from
# each library's dynamic symbols once it is built (the kit target builds
# them before cpack packs them).
set(deb_symbols)
foreach(lib_pkg packet_io_pcap|libpacket-io-pcap1 kova_support|libkova-support1)
  string(REPLACE "|" ";" lib_pkg "${lib_pkg}")
  list(GET lib_pkg 0 lib)
  list(GET lib_pkg 1 pkg)
  add_custom_command(OUTPUT ${PIO_DEB_DIR}/${pkg}/symbols
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_SONAME_FILE:${lib}> -DPACKAGE=${pkg}
      -DDEV=libpacket-io-pcap-dev -DOUT=${PIO_DEB_DIR}/${pkg}/symbols -P ${PROJECT_SOURCE_DIR}/cmake/deb_symbols.cmake
    DEPENDS ${lib} ${PROJECT_SOURCE_DIR}/cmake/deb_symbols.cmake VERBATIM)
  list(APPEND deb_symbols ${PIO_DEB_DIR}/${pkg}/symbols)
endforeach()
add_custom_target(pio_deb_symbols ALL DEPENDS ${deb_symbols})

# The libraries' shlibs files: a program built against 1.0.0 runs with any later 1.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The summary is each description's first line (no common
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which cpack would put before them all).
set(CPACK_DEBIAN_BACKEND_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_BACKEND_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PIO_DEB_DIR}/libpacket-io-pcap1/symbols)
set(CPACK_DEBIAN_BACKEND_DESCRIPTION "packet-I/O back end on libpcap
A shared library that a host program loads to capture Ethernet frames live
from one or two devices or from a capture file, spread them over up to 128
worker threads so that both directions between two IP addresses reach the
same worker, forward them in line and transmit frames that the host builds.
This package holds the run-time library, libpacket_io_pcap.so.1.")

set(CPACK_DEBIAN_SUPPORT_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SUPPORT_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PIO_DEB_DIR}/libkova-support1/symbols)
set(CPACK_DEBIAN_SUPPORT_DESCRIPTION "support library of the packet-I/O reference host
The list queue, runtime log, sleep and layer locator of the reference host
kit of the packet-I/O back end, for pktio and for hosts that take the
reference kit. This package holds the run-time library, libkova_support.so.1.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS backend support)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS pkg-config)
set(CPACK_DEBIAN_DEV_DESCRIPTION "packet-I/O back end on libpcap - development files
What a host program of the packet-I/O back end is built with: the headers,
the link names of the back end and of the reference support library, the
reference host services (libkova_services.a), the pkg-config files
packet_io_pcap, kova_host and kova_support, the CMake package
packet_io_pcap, a guide and example hosts.")

# pktio loads the back end by its SONAME: the runtime packages suffice.
set(CPACK_DEBIAN_PKTIO_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PKTIO_DEPENDS backend support)
set(CPACK_DEBIAN_PKTIO_DESCRIPTION "replay, capture, bridge and send frames through the packet-I/O back end
The reference host of the packet-I/O back end on libpcap: it replays a
capture file through the back end's worker threads, captures live from a
device, bridges two devices in line, sends the frames of a capture file, and
reports what each worker received, as a table or as JSON.")
# No maintainer scripts: ldconfig runs by trigger (cmake/debian/triggers).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_no_maintscripts.cmake)
include(CPack)
