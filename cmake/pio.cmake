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
