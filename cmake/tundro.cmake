# Paths of the checkout are written relative to it in line tables and __FILE__ (unity batches
# include their sources by absolute path), so that what is compiled does not depend on where the
# checkout is: a compiler cache shared between checkouts (scripts/build) serves a clone elsewhere.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)

# tundro_test(NAME SOURCES file... LIBS lib... [LABELS label...])
# One GoogleTest executable; each test case becomes a CTest test.
function(tundro_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # fmt and json also make the flags match the shared precompiled headers.
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main fmt::fmt
                                        nlohmann_json::nlohmann_json)
  # Test code itself is compiled without optimisation: it is more than half of what a build
  # compiles, and the code it tests keeps the tree's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  tundro_test_code_checks(${name})
  tundro_use_pch(${name} test)
  # Discovery cannot pass a list of labels, so they travel as one: "a,b". `ctest -L` takes a
  # regular expression, so `-L concurrent` still finds every test that carries that label.
  string(REPLACE ";" "," _labels "${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}")
  if("concurrent" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TUNDRO_CONCURRENT_TESTS ${name})
  endif()
endfunction()

# tundro_test_code_checks(TARGET): under UBSan, test code skips the null and alignment checks
# on every member access, which doubled its compile time; the code under test keeps them, and
# AddressSanitizer still stops a test on a bad access.
function(tundro_test_code_checks target)
  if(TUNDRO_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
endfunction()

# tundro_fuzz(NAME SOURCES file... LIBS lib...): a libFuzzer target when TUNDRO_FUZZ is on.
function(tundro_fuzz name)
  if(NOT TUNDRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TUNDRO_FUZZ_TARGETS ${name})
endfunction()

# Aggregate targets, so the thread-sanitizer and fuzz builds compile only what they run.
function(tundro_aggregate_targets)
  get_property(_concurrent GLOBAL PROPERTY TUNDRO_CONCURRENT_TESTS)
  add_custom_target(concurrent_tests)
  if(_concurrent)
    add_dependencies(concurrent_tests ${_concurrent})
  endif()
  get_property(_fuzz GLOBAL PROPERTY TUNDRO_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  if(_fuzz)
    add_dependencies(fuzz_targets ${_fuzz})
  endif()
endfunction()

# tundro_library(NAME [SOURCES file...] [EXCLUDE file...] LIBS lib...): one folder's static
# library, of the folder's *.cpp unless SOURCES names them. Includes are written from the
# repository root, so a library reaches another only by linking it.
function(tundro_library name)
  cmake_parse_arguments(L "" "" "SOURCES;EXCLUDE;LIBS" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(_x IN LISTS L_EXCLUDE)
      list(REMOVE_ITEM L_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
    endforeach()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC tundro_base ${L_LIBS})
  tundro_use_pch(${name})
endfunction()

# tundro_folder_tests(PREFIX LIBS lib... [LABEL label] [EXCLUDE file...]): one test executable
# of the folder's tests/*_test.cpp (PREFIX_tests), and one of its tests/*_concurrent_test.cpp
# (PREFIX_concurrent_tests), labelled to run under ThreadSanitizer too.
function(tundro_folder_tests prefix)
  cmake_parse_arguments(T "" "LABEL" "LIBS;EXCLUDE" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL ${prefix})
  endif()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB _concurrent CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_concurrent_test.cpp)
  foreach(_x IN LISTS T_EXCLUDE _concurrent)
    list(REMOVE_ITEM _all ${_x})
  endforeach()
  foreach(_x IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM _concurrent ${_x})
  endforeach()
  if(_all)
    tundro_test(${prefix}_tests SOURCES ${_all} LIBS ${T_LIBS} LABELS ${T_LABEL})
  endif()
  if(_concurrent)
    tundro_test(${prefix}_concurrent_tests SOURCES ${_concurrent} LIBS ${T_LIBS}
                LABELS ${T_LABEL} concurrent)
  endif()
endfunction()

# Precompiled headers: the heavy headers most files include, compiled once per build tree and
# reused by every library (tundro_pch) and test executable (tundro_pch_test) of the same flags.
# Off for clang fuzz builds, which compile a handful of files, and for unity builds, where a
# batch reads the headers once anyway: there the precompiled headers bought nothing measurable
# and cost their own compile per tree.
option(TUNDRO_PCH "Precompile the heavy common headers" ON)
set(TUNDRO_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <thread> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)
function(tundro_pch_targets)
  if(NOT TUNDRO_PCH OR TUNDRO_FUZZ OR TUNDRO_UNITY)
    return()
  endif()
  # A target whose flags differ (a package's -pthread, say) reads the headers as text instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(CMAKE_CXX_COMPILE_OPTIONS_INVALID_PCH "" PARENT_SCOPE)
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/pch/pch.cpp "")
  add_library(tundro_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  target_link_libraries(tundro_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(tundro_pch PRIVATE ${TUNDRO_PCH_HEADERS})
  if(BUILD_TESTING)
    add_library(tundro_pch_test OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cpp)
    target_link_libraries(tundro_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                                                  GTest::gmock)
    target_precompile_headers(tundro_pch_test PRIVATE ${TUNDRO_PCH_HEADERS} <gtest/gtest.h>
                                                      <gmock/gmock.h>)
    target_compile_options(tundro_pch_test PRIVATE -O0)
    tundro_test_code_checks(tundro_pch_test)
  endif()
endfunction()

# tundro_use_pch(TARGET [test]): the target reuses the shared precompiled headers.
function(tundro_use_pch target)
  # ARGC, not ARGV1 alone: an unset ARGV1 would read the caller's.
  if(ARGC GREATER 1 AND ARGV1 STREQUAL "test" AND TARGET tundro_pch_test)
    target_precompile_headers(${target} REUSE_FROM tundro_pch_test)
  elseif(ARGC EQUAL 1 AND TARGET tundro_pch)
    # The headers' own flags (fmt's FMT_SHARED) must be the target's too.
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM tundro_pch)
  endif()
endfunction()
