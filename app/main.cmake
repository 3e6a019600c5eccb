# orvel-transfer, the desktop application's executable: the shell over the real core, the
# page's commands and the View. The assembly is a library so the shell's gui tests run it too.
add_library(tundro_app_main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/main/wire.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/main/tray.cpp)
target_link_libraries(tundro_app_main PUBLIC tundro_app_shell tundro_app_view tundro_app_core)
tundro_use_pch(tundro_app_main)
add_executable(orvel-transfer ${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp)
target_link_libraries(orvel-transfer PRIVATE tundro_app_main)
# The app runs the Live drive's helper found beside it: the programs share the tree's bin/.
set_target_properties(orvel-transfer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(TARGET tundro-drive)
  add_dependencies(orvel-transfer tundro-drive)
endif()
# No test of a sanitized tree runs the assembled app (its gui tests run in plain trees), so there
# it is built only when asked for by name.
if(TUNDRO_SANITIZE)
  set_target_properties(tundro_app_main orvel-transfer PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# The assembly's own decisions, without a display.
tundro_test(main_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main/tests/tray_test.cpp
  LIBS tundro_app_main
  LABELS app)
