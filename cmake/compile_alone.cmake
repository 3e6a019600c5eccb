# Checks that every source file compiles on its own, as in a tree without unity batches or
# precompiled headers: a file of a batch may use a declaration that only another file of its
# batch includes, and a file of a tree with precompiled headers the standard headers those
# force in.
#
#   cmake -DTREE=build/dev -P cmake/compile_alone.cmake    (or the tree's compile_alone target)
#
# Reads the tree's compile_commands.json and writes TREE/alone/build.ninja: one syntax-only
# compile of each file of a unity batch but the batch's first, and of each file that reads the
# precompiled headers, with its target's flags. Files compiled alone already are left out.
# Ninja runs them, ALONE_JOBS (-D or environment) at once, by default one a processor, and
# checks again only what changed since.
if(NOT TREE)
  message(FATAL_ERROR "compile_alone: -DTREE=<build tree> is needed")
endif()
get_filename_component(TREE "${TREE}" ABSOLUTE)
set(_db "${TREE}/compile_commands.json")
if(NOT EXISTS "${_db}")
  message(FATAL_ERROR "compile_alone: ${_db} is missing (configure the tree first)")
endif()
file(READ "${_db}" _json)
string(JSON _count LENGTH "${_json}")

# GCC collects its garbage as it goes, tuned for small memories: here a third of the time of
# a syntax check. A quarter of a gigabyte before the first collection takes most of that back.
file(GLOB _compiler_files "${TREE}/CMakeFiles/*/CMakeCXXCompiler.cmake")
set(_id "")
foreach(_f IN LISTS _compiler_files)
  file(STRINGS "${_f}" _id REGEX "^set\\(CMAKE_CXX_COMPILER_ID ")
endforeach()
set(_gc "")
if(_id MATCHES "\"GNU\"")
  set(_gc " --param ggc-min-expand=1000 --param ggc-min-heapsize=262144")
endif()

set(_out "${TREE}/alone")
file(MAKE_DIRECTORY "${_out}")
string(CONCAT _ninja "ninja_required_version = 1.10\n"
           "rule alone\n"
           "  command = $cmd -fsyntax-only -MD -MT $out -MF $out.d $in && touch $out\n"
           "  depfile = $out.d\n"
           "  deps = gcc\n"
           "  description = on its own: $in\n")
set(_files 0)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _command GET "${_json}" ${_i} command)
  string(JSON _file GET "${_json}" ${_i} file)
  # CMake's Ninja generator ends every compile with "-o OBJECT -c SOURCE".
  if(NOT _command MATCHES "^(.*) -o ([^ ]+) -c [^ ]+$")
    continue()
  endif()
  set(_flags "${CMAKE_MATCH_1}")
  set(_object "${CMAKE_MATCH_2}")
  set(_sources "")
  if(_file MATCHES "/Unity/unity_[0-9]+_(cxx|c)\\.(cxx|c)$")
    file(STRINGS "${_file}" _lines REGEX "^#include \"")
    list(LENGTH _lines _n)
    # The first file of a batch is compiled with nothing before it: on its own already.
    if(_n GREATER 1)
      list(REMOVE_AT _lines 0)
      foreach(_line IN LISTS _lines)
        string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" _src "${_line}")
        list(APPEND _sources "${_src}")
      endforeach()
    endif()
  elseif(_flags MATCHES "cmake_pch\\.hxx")
    set(_sources "${_file}")
  endif()
  # Generated sources (the page bundle) are a tool's output, not files a developer edits.
  set(_edited "")
  foreach(_src IN LISTS _sources)
    string(FIND "${_src}" "${TREE}/" _at)
    if(NOT _at EQUAL 0)
      list(APPEND _edited "${_src}")
    endif()
  endforeach()
  if(NOT _edited)
    continue()
  endif()
  # Without the precompiled headers: the file must include what it uses.
  string(REGEX REPLACE " -include [^ ]*cmake_pch\\.hxx" "" _flags "${_flags}")
  string(REPLACE " -Winvalid-pch" "" _flags "${_flags}")
  string(REPLACE "$" "$$" _flags "${_flags}")
  foreach(_src IN LISTS _edited)
    # One stamp a file and target: the same file may be compiled by several targets.
    string(REGEX REPLACE "^(.*/)?CMakeFiles/([^/]+)\\.dir/.*$" "\\2" _target "${_object}")
    file(RELATIVE_PATH _rel "${TREE}" "${_src}")
    string(REGEX REPLACE "^(\\.\\./)+" "" _rel "${_rel}")
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" _stamp "${_target}/${_rel}")
    string(APPEND _ninja "build ${_stamp}.ok: alone ${_src}\n  cmd = ${_flags}${_gc}\n")
    math(EXPR _files "${_files} + 1")
  endforeach()
endforeach()

# Written only when changed: a rewritten build file makes Ninja check every file again.
set(_old "")
if(EXISTS "${_out}/build.ninja")
  file(READ "${_out}/build.ninja" _old)
endif()
if(NOT _old STREQUAL _ninja)
  file(WRITE "${_out}/build.ninja" "${_ninja}")
endif()
if(NOT ALONE_JOBS AND DEFINED ENV{ALONE_JOBS})
  set(ALONE_JOBS "$ENV{ALONE_JOBS}")
endif()
if(NOT ALONE_JOBS)
  cmake_host_system_information(RESULT ALONE_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
find_program(_ninja_program ninja REQUIRED)
execute_process(COMMAND ${_ninja_program} -C "${_out}" -j ${ALONE_JOBS} -k 0 --quiet
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "compile_alone: a file above does not compile on its own "
                      "(it uses what only its unity batch or the precompiled headers gave it)")
endif()
message(STATUS "compile_alone: ${_files} files compile on their own")
