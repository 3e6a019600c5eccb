# The page's tests (ui-dist/tests): Node's test runner driving Debian's Chromium through
# playwright-core. Only in plain trees: the page is the same in sanitizer and fuzz trees.
find_program(TUNDRO_NODE node)
if(TUNDRO_NODE AND NOT TUNDRO_SANITIZE AND NOT TUNDRO_FUZZ)
  add_test(NAME ui_page_tests
    COMMAND ${TUNDRO_NODE} --test --test-concurrency=2 --test-timeout=600000 tests/
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui-dist)
  # Screenshots of both surfaces are kept here, to be looked at.
  set_tests_properties(ui_page_tests PROPERTIES
    ENVIRONMENT "TUNDRO_UI_OUT=${CMAKE_BINARY_DIR}/ui-dist-tests"
    LABELS ui
    TIMEOUT 1800)
endif()
