# SPDX-License-Identifier: BSD-3-Clause
# A library package's symbols control file (deb-symbols(5)), from the
# library's own dynamic symbols:
#   cmake -DNM=nm -DLIB=libx.so.1 -DPACKAGE=libx1 -DDEV=libx-dev -DOUT=file -P deb_symbols.cmake
# Every symbol dates from 1.0.0, the first release; one added later takes the
# version that adds it (a second argument would carry that list).
set(since 1.0.0)
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIB} failed")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [BDRTVW] [^\n]+" rows "${out}")
set(names)
foreach(r IN LISTS rows)
  string(REGEX REPLACE "^[0-9a-f]+ [BDRTVW] " "" n "${r}")
  list(APPEND names ${n})
endforeach()
list(SORT names)
get_filename_component(soname ${LIB} NAME)
set(text "${soname} ${PACKAGE} #MINVER#\n* Build-Depends-Package: ${DEV}\n")
foreach(n IN LISTS names)
  string(APPEND text " ${n}@Base ${since}\n")
endforeach()
file(WRITE ${OUT} "${text}")
