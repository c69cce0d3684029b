# SPDX-License-Identifier: BSD-3-Clause
# The Debian package: `cpack -G DEB` in a build tree packs what
# `cmake --install` installs, under /usr.
set(CPACK_PACKAGE_NAME packet-io-pcap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the packet_io authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packet-I/O back end on libpcap, with a reference host and a host developer's kit")
set(CPACK_PACKAGE_DESCRIPTION "A shared library that a host program loads to capture frames live or from a capture
file, spread them over worker threads by IP address pair, forward them in line and
transmit frames that the host builds; the reference host (pktio), its support
library and services, headers, pkg-config files, a CMake package, a guide and
example hosts.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "packet_io authors <packet-io@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Run-time dependencies from the binaries' own needs (libpcap, the C++
# runtime, ...); the package's shared libraries get an shlibs file and the
# ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Building a host with the installed pkg-config files needs a compiler and pkg-config.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkg-config, gcc | c-compiler")
include(CPack)
