# SPDX-License-Identifier: BSD-3-Clause
# The host developer's kit: what `cmake --install` puts in place for a host
# of someone else's: the libraries, the headers, the pkg-config files, the
# CMake package, the guide and the example hosts.
include(CMakePackageConfigHelpers)

set(PIO_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/packet_io)
set(PIO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/packet_io_pcap)

# A host that links the back end and takes the whole reference kit: the
# services archive after the back end, so that the linker pulls in the
# services the back end asks for.
add_library(kova_host INTERFACE)
target_link_libraries(kova_host INTERFACE packet_io_pcap kova_services_static kova_support)
target_link_libraries(kova_services_static PUBLIC Threads::Threads)
set_target_properties(kova_services_static PROPERTIES EXPORT_NAME kova_services)

install(TARGETS packet_io_pcap kova_support kova_services_static kova_host EXPORT packet_io_pcap_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${PIO_INCLUDE_SUBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${PIO_INCLUDE_SUBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packet_io/packet_io_internal.h DESTINATION ${PIO_INCLUDE_SUBDIR})

# CMake package: find_package(packet_io_pcap) gives packet_io_pcap::packet_io_pcap,
# packet_io_pcap::kova_support, packet_io_pcap::kova_services and packet_io_pcap::kova_host.
install(EXPORT packet_io_pcap_targets NAMESPACE packet_io_pcap:: FILE packet_io_pcapTargets.cmake
  DESTINATION ${PIO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/packet_io_pcapConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packet_io_pcapConfig.cmake INSTALL_DESTINATION ${PIO_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packet_io_pcapConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packet_io_pcapConfig.cmake ${CMAKE_BINARY_DIR}/packet_io_pcapConfigVersion.cmake
  DESTINATION ${PIO_CMAKE_PACKAGE_DIR})

# pkg-config files, relocatable: the prefix is found from the file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PIO_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(PIO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${PIO_INCLUDE_SUBDIR}")
  set(PIO_PC_INCLUDEDIR ${PIO_INCLUDE_SUBDIR})
else()
  set(PIO_PC_INCLUDEDIR "\${prefix}/${PIO_INCLUDE_SUBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PIO_PC_PREFIX_LINE "prefix=${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH PIO_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" PIO_PC_UP "${PIO_PC_UP}")
  set(PIO_PC_PREFIX_LINE "prefix=\${pcfiledir}/${PIO_PC_UP}")
endif()
foreach(pc packet_io_pcap kova_host kova_support)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The guide, the license, the changes and the example hosts, for a developer
# who has only the installed files.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The API reference and its man pages, when the docs target has built them.
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR} OPTIONAL)
