# SPDX-License-Identifier: BSD-3-Clause
# At install time (the Debian layout): the man pages that the docs target
# wrote under PIO_MAN_FROM (man3/...), each compressed with gzip -9n (no
# name or time stamp in the file, so that the package is reproducible) into
# PIO_MAN_GZ, then installed under PIO_MAN_TO. Nothing when docs was not built.
file(GLOB_RECURSE pages RELATIVE "${PIO_MAN_FROM}" "${PIO_MAN_FROM}/*")
list(FILTER pages EXCLUDE REGEX "(^|/)@[^/]*$") # doxygen's pages of unnamed entities
foreach(page IN LISTS pages)
  get_filename_component(section "${page}" DIRECTORY)
  file(MAKE_DIRECTORY "${PIO_MAN_GZ}/${section}")
  execute_process(COMMAND gzip -9n -c "${PIO_MAN_FROM}/${page}" OUTPUT_FILE "${PIO_MAN_GZ}/${page}.gz"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${PIO_MAN_FROM}/${page}: ${rc}")
  endif()
  file(INSTALL "${PIO_MAN_GZ}/${page}.gz" DESTINATION "${PIO_MAN_TO}/${section}")
endforeach()
