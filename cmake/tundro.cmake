# tundro_test(NAME SOURCES file... LIBS lib... [LABELS label...])
# One GoogleTest executable; each test case becomes a CTest test.
function(tundro_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Discovery cannot pass a list of labels, so they travel as one: "a,b". `ctest -L` takes a
  # regular expression, so `-L concurrent` still finds every test that carries that label.
  string(REPLACE ";" "," _labels "${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}")
  if("concurrent" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TUNDRO_CONCURRENT_TESTS ${name})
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
