# SPDX-License-Identifier: BSD-3-Clause
# The API reference, generated from the comments of the installed headers
# into build/docs/html and build/docs/man. Where doxygen is installed it is
# built with everything else (PIO_API_DOCS, on by default) and `cmake
# --install` installs it: the HTML under the doc directory, a man page per
# header, function, type and variable in man3. Doxygen's warnings fail it
# under PIO_WERROR, as the compiler's do; the test docs_warning_free always
# fails on them. `cmake --build build --target docs` builds only this.
find_program(PIO_DOXYGEN doxygen)
set(PIO_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
if(PIO_DOXYGEN)
  option(PIO_API_DOCS "Build the API reference with the default target and install it" ON)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  file(GLOB_RECURSE PIO_DOC_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
  list(APPEND PIO_DOC_INPUTS ${PROJECT_SOURCE_DIR}/docs/host-guide.md)
  if(PIO_WERROR)
    set(PIO_DOC_WARN FAIL_ON_WARNINGS)
  else()
    set(PIO_DOC_WARN NO)
  endif()
  # Made afresh each time, so that no page of a name gone stays behind.
  add_custom_command(OUTPUT ${PIO_DOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PIO_DOCS_DIR}/html ${PIO_DOCS_DIR}/man
    COMMAND sh -c "{ cat \"$1\"; echo \"WARN_AS_ERROR = $2\"; } | \"$3\" -" docs
      ${CMAKE_BINARY_DIR}/Doxyfile ${PIO_DOC_WARN} ${PIO_DOXYGEN}
    # The SYNOPSIS a host copies, and a whatis line of its own per function.
    COMMAND ${CMAKE_COMMAND} -DMAN_DIR=${PIO_DOCS_DIR}/man -P ${PROJECT_SOURCE_DIR}/cmake/man_pages.cmake
    DEPENDS ${PIO_DOC_INPUTS} ${CMAKE_BINARY_DIR}/Doxyfile ${PROJECT_SOURCE_DIR}/cmake/man_pages.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} COMMENT "API reference in ${PIO_DOCS_DIR}" VERBATIM)
  if(PIO_API_DOCS)
    add_custom_target(docs ALL DEPENDS ${PIO_DOCS_DIR}/html/index.html)
  else()
    add_custom_target(docs DEPENDS ${PIO_DOCS_DIR}/html/index.html)
  endif()
else()
  set(PIO_API_DOCS OFF)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen is not installed (apt-get install doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endif()

# The install rules (cmake/kit.cmake) take the reference as they find it
# when it is built by hand only.
set(PIO_DOCS_OPTIONAL OPTIONAL)
if(PIO_API_DOCS)
  set(PIO_DOCS_OPTIONAL)
endif()
