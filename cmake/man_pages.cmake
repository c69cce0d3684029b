# SPDX-License-Identifier: BSD-3-Clause
# The API's manual pages as a host reads them, made from doxygen's
# (cmake -DMAN_DIR=build/docs/man -P man_pages.cmake, after doxygen):
# - a header's page: its SYNOPSIS is the line a host copies, #include <the
#   header> (doxygen lists what the header itself includes);
# - a function's page: doxygen's is a link to its header's page, so every
#   function of a header had that header's one whatis line (man -k). Each
#   becomes that page with a NAME of its own, "function - its brief line".
file(GLOB pages "${MAN_DIR}/man3/*.3")
set(headers)
foreach(p IN LISTS pages)
  get_filename_component(file ${p} NAME)
  string(REGEX REPLACE "\\.3$" "" name "${file}")
  if(name MATCHES "\\.h$")
    file(READ ${p} text)
    string(REGEX REPLACE "(\\\\fC#include [^\n]*\\\\fP\n\\.br\n)+" "\\\\fC#include <${name}>\\\\fP\n.br\n" text "${text}")
    if(NOT text MATCHES "#include <")
      # A header that includes nothing: doxygen wrote no line to replace.
      string(REGEX REPLACE "\\.SH SYNOPSIS\n\\.br\n\\.PP\n" ".SH SYNOPSIS\n.br\n.PP\n\\\\fC#include <${name}>\\\\fP\n.br\n"
        text "${text}")
    endif()
    file(WRITE ${p} "${text}")
    set(page_${name} "${text}")
    list(APPEND headers ${name})
  endif()
endforeach()
foreach(p IN LISTS pages)
  get_filename_component(file ${p} NAME)
  string(REGEX REPLACE "\\.3$" "" name "${file}")
  file(READ ${p} text)
  if(NOT text MATCHES "^\\.so man3/([^\n]+\\.h)\\.3\n?$")
    continue()
  endif()
  set(header ${CMAKE_MATCH_1})
  set(target "${page_${header}}")
  # The function's line in its header's list, then its brief line.
  if(NOT target MATCHES "\n\\.RI \"[^\"\n]*\\\\fB${name}\\\\fP \\([^\n]*\n\\.br\n\\.RI \"([^\"\n]*)\"")
    continue() # not a function (a macro, a type, a value): the link stays
  endif()
  string(STRIP "${CMAKE_MATCH_1}" brief)
  string(REGEX REPLACE "\\\\&\\.$" "" brief "${brief}")
  string(REGEX REPLACE "^\\.TH \"[^\"]*\"" ".TH \"${name}\"" out "${target}")
  string(REPLACE "\\" "\\\\" brief "${brief}") # a replacement: troff's escapes kept as they are
  string(REGEX REPLACE "\\.SH NAME\n[^\n]*\n" ".SH NAME\n${name} \\\\- ${brief} (${header})\n" out "${out}")
  file(WRITE ${p} "${out}")
endforeach()
