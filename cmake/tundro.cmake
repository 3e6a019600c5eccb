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
endfunction()
