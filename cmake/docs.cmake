# SPDX-License-Identifier: BSD-3-Clause
# The API reference, generated from the comments of the installed headers:
# `cmake --build build --target docs` writes build/docs/html and build/docs/man.
# Any doxygen warning fails it.
find_program(PIO_DOXYGEN doxygen)
if(PIO_DOXYGEN)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs COMMAND ${PIO_DOXYGEN} ${CMAKE_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} COMMENT "API reference in ${CMAKE_BINARY_DIR}/docs" VERBATIM)
else()
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen is not installed (apt-get install doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endif()
