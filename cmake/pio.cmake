# SPDX-License-Identifier: BSD-3-Clause
# Warnings and sanitizers for our own targets. Warnings become errors only
# where asked for (the test script does): compilers and their optimisers
# differ in what they warn about, and a user's or packager's build must not
# fail on a warning.
option(PIO_WERROR "Treat warnings in our own code as errors" OFF)
add_library(pio_warnings INTERFACE)
target_compile_options(pio_warnings INTERFACE -Wall -Wextra $<$<BOOL:${PIO_WERROR}>:-Werror>)

set(PIO_SAN_FLAGS "")
if(PIO_SANITIZE AND PIO_TSAN)
  message(FATAL_ERROR "PIO_SANITIZE and PIO_TSAN cannot be combined")
endif()
if(PIO_FUZZ)
  # Fuzz builds: libFuzzer's coverage on every object, address and
  # undefined-behaviour sanitizers; the targets link libFuzzer itself.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PIO_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(PIO_SANITIZE OR PIO_TSAN)
    message(FATAL_ERROR "PIO_FUZZ brings its own sanitizers")
  endif()
  set(PIO_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(PIO_SANITIZE)
  set(PIO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(PIO_TSAN)
  set(PIO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(PIO_SAN_FLAGS)
  # GCC's flow analysis gives false maybe-uninitialized warnings inside the
  # standard library once sanitizers instrument it.
  add_compile_options(${PIO_SAN_FLAGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(${PIO_SAN_FLAGS})
endif()

# The hardening a distribution's build gives its binaries (Debian's
# dpkg-buildflags): fortified libc calls where the optimiser can see the
# sizes (so only in optimised builds), and relocations read-only after
# start-up with every symbol bound at load (pktio and the example hosts load
# the back end with RTLD_NOW already). Not with the sanitizers, which
# intercept those calls themselves.
option(PIO_HARDENING "Fortified libc calls and -z relro -z now" ON)
if(PIO_HARDENING AND NOT PIO_SAN_FLAGS)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# The library's exported names are listed once, in packet_io/exports.map.
# From it come pktio's table of back-end functions (backend_functions.inc:
# every exported name but the variables, whose names begin with g_) and the
# list that the exports test compares the built library with.
set(PIO_EXPORTS_MAP ${PROJECT_SOURCE_DIR}/packet_io/exports.map)
set(PIO_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# What the back end and the reference host both compile, beside include/:
# common/ (the segment plan, installed nowhere). Every header a host sees is
# in include/; no private header of the back end (packet_io/) is ever on a
# host's include path.
set(PIO_COMMON_DIR ${PROJECT_SOURCE_DIR}/common)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PIO_EXPORTS_MAP})
file(READ ${PIO_EXPORTS_MAP} pio_map)
string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" pio_map "${pio_map}")
string(REGEX REPLACE "local:.*" "" pio_map "${pio_map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*;" pio_map_names "${pio_map}")
set(pio_fn_table "/* Generated from packet_io/exports.map. */\n")
set(pio_name_list "")
foreach(entry ${pio_map_names})
  string(REGEX REPLACE "[ \t]" "" name "${entry}")
  if(name STREQUAL "")
    continue()
  endif()
  string(APPEND pio_name_list "${name}\n")
  if(NOT name MATCHES "^g_")
    string(APPEND pio_fn_table "PKTIO_FN(${name})\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PIO_GENERATED_DIR}/backend_functions.inc CONTENT "${pio_fn_table}")
file(CONFIGURE OUTPUT ${PIO_GENERATED_DIR}/exported_names.txt CONTENT "${pio_name_list}")
