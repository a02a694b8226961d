cmake_minimum_required(VERSION 3.25)
# cmake -DCOMPILER=... -DSOURCE=... -DINFO=... -DWORK=... -P check_layering.cmake
#
# Reads the table "| folder | may include | holds |" of docs/design.md: its
# first column names folders, its second the folders they may include
# (names of src/'s folders; other words are passed over). For every library
# of the build (INFO: its folder, include path and definitions):
#   - its folder has a row, and every row's folder is a library;
#   - one file that includes every header of its own folder and of each
#     folder it may include preprocesses without error;
#   - a file that includes one header of any other folder fails, and fails
#     because that header is not found.
include(${INFO})

file(STRINGS ${SOURCE}/docs/design.md lines)
set(in_table FALSE)
set(rows)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\| folder \\| may include \\|")
    set(in_table TRUE)
  elseif(in_table AND NOT line MATCHES "^\\|")
    break()
  elseif(in_table AND NOT line MATCHES "^\\|---")
    string(REGEX MATCH "^\\|([^|]*)\\|([^|]*)\\|" row "${line}")
    set(named "${CMAKE_MATCH_1}")
    set(allowed "${CMAKE_MATCH_2}")
    string(REGEX MATCHALL "`[a-z_0-9]+/`" named "${named}")
    string(REGEX MATCHALL "`[a-z_0-9]+/`" allowed "${allowed}")
    string(REGEX REPLACE "[`/]" "" named "${named}")
    string(REGEX REPLACE "[`/]" "" allowed "${allowed}")
    foreach(f IN LISTS named)
      set(may_${f})
      foreach(a IN LISTS allowed)
        if(a IN_LIST folders)
          list(APPEND may_${f} ${a})
        endif()
      endforeach()
      list(APPEND rows ${f})
    endforeach()
  endif()
endforeach()

set(failures)
foreach(f IN LISTS rows)
  if(NOT f IN_LIST folders)
    list(APPEND failures "docs/design.md names ${f}/, which is no library of the build")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(checked 0)
foreach(f IN LISTS folders)
  if(NOT f IN_LIST rows)
    list(APPEND failures "${f}/ (library ${library_${f}}) has no row in docs/design.md's table")
    continue()
  endif()
  set(flags -E -std=c++20)
  foreach(d IN LISTS definitions_${f})
    list(APPEND flags -D${d})
  endforeach()
  foreach(i IN LISTS includes_${f})
    list(APPEND flags -I${i})
  endforeach()

  # What it may include: its own folder's headers and those of its row.
  set(text "")
  foreach(g ${f} ${may_${f}})
    file(GLOB headers RELATIVE ${SOURCE}/src ${SOURCE}/src/${g}/*.h)
    foreach(h IN LISTS headers)
      string(APPEND text "#include \"${h}\"\n")
    endforeach()
  endforeach()
  file(WRITE ${WORK}/${f}.cpp "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${COMPILER} ${flags} ${WORK}/${f}.cpp -o ${WORK}/${f}.i
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  math(EXPR checked "${checked} + 1")
  if(NOT rc EQUAL 0)
    list(APPEND failures "${f}/ may include ${may_${f}}, but its include path does not give them:\n${err}")
  endif()

  # Any other folder: its first header is not found.
  foreach(g IN LISTS folders)
    if(g STREQUAL f OR g IN_LIST may_${f})
      continue()
    endif()
    # Its namesake header where it has one.
    file(GLOB headers RELATIVE ${SOURCE}/src ${SOURCE}/src/${g}/*.h)
    list(GET headers 0 h)
    if(EXISTS ${SOURCE}/src/${g}/${g}.h)
      set(h ${g}/${g}.h)
    endif()
    file(WRITE ${WORK}/${f}_${g}.cpp "#include \"${h}\"\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${COMPILER} ${flags} ${WORK}/${f}_${g}.cpp -o ${WORK}/${f}_${g}.i
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    math(EXPR checked "${checked} + 1")
    string(FIND "${err}" "${h}" named_at)
    if(rc EQUAL 0)
      list(APPEND failures "${f}/ must not include ${g}/, but \"${h}\" is found on its include path")
    elseif(named_at EQUAL -1 OR NOT err MATCHES "No such file")
      list(APPEND failures "${f}/ including \"${h}\" failed, but not for want of the header:\n${err}")
    endif()
  endforeach()
endforeach()

# A path that climbs out of its folder would pass every include path by.
file(GLOB_RECURSE sources RELATIVE ${SOURCE} ${SOURCE}/src/*.h ${SOURCE}/src/*.cpp)
foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE}/${file} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\.")
  if(climbing)
    list(APPEND failures "${file}: ${climbing}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "layering: ${checked} probes over ${folders}")
