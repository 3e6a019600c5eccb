# The page's tests (ui-dist/tests): Node's test runner driving Debian's Chromium through
# playwright-core. Only in plain trees: the page is the same in sanitizer and fuzz trees.
# One CTest test per file, so the files run side by side with the rest of the tests.
find_program(TUNDRO_NODE node)
if(TUNDRO_NODE AND NOT TUNDRO_SANITIZE AND NOT TUNDRO_FUZZ)
  file(GLOB _ui_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui-dist/tests/*.test.js)
  foreach(_file IN LISTS _ui_tests)
    get_filename_component(_name ${_file} NAME_WE)
    add_test(NAME ui_page.${_name}
      COMMAND ${TUNDRO_NODE} --test --test-timeout=600000 ${_file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui-dist)
    # Screenshots of both surfaces are kept here, to be looked at.
    set_tests_properties(ui_page.${_name} PROPERTIES
      ENVIRONMENT "TUNDRO_UI_OUT=${CMAKE_BINARY_DIR}/ui-dist-tests"
      LABELS ui
      TIMEOUT 1800
      # The longest tests: started first, so none of them is left alone at the end of a run.
      COST 1000)
  endforeach()
endif()
