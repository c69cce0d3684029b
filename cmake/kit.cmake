# SPDX-License-Identifier: BSD-3-Clause
# The host developer's kit: what `cmake --install` puts in place for a host
# of someone else's: the libraries, the headers, the pkg-config files, the
# CMake package, the reference host pktio, the guide and the example hosts.
#
# One set of rules (pio_install_kit) fills two layouts:
# - plain: what `cmake --install build --prefix P` installs, all of it, in
#   P/lib, P/share/doc/packet_io, man pages as they are;
# - deb: what cpack packs (cmake/deb.cmake), under /usr/lib/<triplet>, with
#   the documentation under the package's own name and the man pages
#   compressed, each file in the component of its package. These rules are
#   EXCLUDE_FROM_ALL: a plain install leaves them out, and cpack packs only
#   their components.
include(CMakePackageConfigHelpers)

# A host that links the back end and takes the whole reference kit: the
# services archive after the back end, so that the linker pulls in the
# services the back end asks for.
add_library(kova_host INTERFACE)
target_link_libraries(kova_host INTERFACE packet_io_pcap kova_services_static kova_support)
target_link_libraries(kova_services_static PUBLIC Threads::Threads)
set_target_properties(kova_services_static PROPERTIES EXPORT_NAME kova_services)

# pio_install_kit(LAYOUT LIBDIR dir DOCDIR dir [DEB])
# DEB: the Debian layout, in the components backend (libpacket_io_pcap.so.1),
# support (libkova_support.so.1), dev (everything a host is built with) and
# pktio (the command).
function(pio_install_kit layout)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DEB" "LIBDIR;DOCDIR" "")
  set(libdir ${arg_LIBDIR})
  set(docdir ${arg_DOCDIR})
  set(incdir ${CMAKE_INSTALL_INCLUDEDIR}/packet_io)
  set(cmakedir ${libdir}/cmake/packet_io_pcap)
  set(gen ${CMAKE_BINARY_DIR}/kit-${layout})
  foreach(c backend support dev pktio)
    if(arg_DEB)
      set(${c} COMPONENT ${c} EXCLUDE_FROM_ALL)
    else()
      set(${c})
    endif()
  endforeach()
  if(arg_DEB)
    set(namelink NAMELINK_COMPONENT dev)
  endif()

  install(TARGETS packet_io_pcap EXPORT packet_io_pcap_${layout}
    LIBRARY DESTINATION ${libdir} ${backend} ${namelink} INCLUDES DESTINATION ${incdir})
  install(TARGETS kova_support EXPORT packet_io_pcap_${layout}
    LIBRARY DESTINATION ${libdir} ${support} ${namelink} INCLUDES DESTINATION ${incdir})
  install(TARGETS kova_services_static kova_host EXPORT packet_io_pcap_${layout}
    ARCHIVE DESTINATION ${libdir} ${dev} INCLUDES DESTINATION ${incdir})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${incdir} ${dev})

  # CMake package: find_package(packet_io_pcap) gives packet_io_pcap::packet_io_pcap,
  # packet_io_pcap::kova_support, packet_io_pcap::kova_services and packet_io_pcap::kova_host.
  install(EXPORT packet_io_pcap_${layout} NAMESPACE packet_io_pcap:: FILE packet_io_pcapTargets.cmake
    DESTINATION ${cmakedir} ${dev})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/packet_io_pcapConfig.cmake.in
    ${gen}/packet_io_pcapConfig.cmake INSTALL_DESTINATION ${cmakedir})
  write_basic_package_version_file(${gen}/packet_io_pcapConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${gen}/packet_io_pcapConfig.cmake ${gen}/packet_io_pcapConfigVersion.cmake
    DESTINATION ${cmakedir} ${dev})

  # pkg-config files. In a package the prefix is /usr, said plainly, as
  # Debian's own .pc files say it; otherwise they are relocatable: the
  # prefix is found from the file's own place (lib/pkgconfig is two levels
  # below it, lib/<triplet>/pkgconfig three).
  if(arg_DEB)
    set(PIO_PC_PREFIX_LINE "prefix=/usr")
    set(PIO_PC_LIBDIR "\${prefix}/${libdir}")
  elseif(IS_ABSOLUTE "${libdir}")
    set(PIO_PC_PREFIX_LINE "prefix=${CMAKE_INSTALL_PREFIX}")
    set(PIO_PC_LIBDIR ${libdir})
  else()
    file(RELATIVE_PATH up "/${libdir}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(PIO_PC_PREFIX_LINE "prefix=\${pcfiledir}/${up}")
    set(PIO_PC_LIBDIR "\${prefix}/${libdir}")
  endif()
  if(IS_ABSOLUTE "${incdir}")
    set(PIO_PC_INCLUDEDIR ${incdir})
  else()
    set(PIO_PC_INCLUDEDIR "\${prefix}/${incdir}")
  endif()
  foreach(pc packet_io_pcap kova_host kova_support)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${gen}/${pc}.pc @ONLY)
    install(FILES ${gen}/${pc}.pc DESTINATION ${libdir}/pkgconfig ${dev})
  endforeach()

  # The reference host's command, its manual page (host/pktio fills in the
  # version), its bash completion and the JSON schema of its reports.
  install(TARGETS pktio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${pktio})
  if(arg_DEB)
    install(FILES ${CMAKE_BINARY_DIR}/deb/pktio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${pktio})
  else()
    install(FILES ${CMAKE_BINARY_DIR}/pktio.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/host/pktio/pktio.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pktio ${pktio})
  install(FILES ${PROJECT_SOURCE_DIR}/host/pktio/pktio-report.schema.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pktio ${pktio})

  # The guide and the example hosts, for a developer who has only the
  # installed files; the plain layout adds the license and the changes (a
  # Debian package has its copyright and changelog.gz instead).
  install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${docdir} ${dev})
  if(NOT arg_DEB)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${docdir})
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${docdir}/examples ${dev})
  # The API reference and its man pages (cmake/docs.cmake): always where the
  # build makes them, else when the docs target has built them. The pages
  # that doxygen names @N stand for unnamed entities: left out.
  install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html DESTINATION ${docdir} ${PIO_DOCS_OPTIONAL} ${dev})
  if(arg_DEB)
    install(CODE "set(PIO_MAN_FROM \"${CMAKE_BINARY_DIR}/docs/man\")
      set(PIO_MAN_GZ \"${gen}/man\")
      set(PIO_MAN_TO \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/install_man_gz.cmake\")" ${dev})
  else()
    install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR} ${PIO_DOCS_OPTIONAL}
      PATTERN "@*" EXCLUDE)
  endif()
endfunction()

pio_install_kit(plain LIBDIR ${CMAKE_INSTALL_LIBDIR} DOCDIR ${CMAKE_INSTALL_DOCDIR})

# What an install or a package takes, and nothing more: `cmake --build build
# --target kit` builds it in parallel (after the demo, which builds part of
# the tree), and neither cpack nor the install target builds the tests and
# benchmarks first (cpack's own build of everything runs as one serial job).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(kit)
add_dependencies(kit packet_io_pcap kova_support kova_services_static pktio pio_deb_files pio_deb_symbols)
if(PIO_API_DOCS)
  add_dependencies(kit docs)
endif()
