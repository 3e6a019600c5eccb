# The application core: the Core object, its job list, review links and token sources. It is
# the lowest app area; the project side, the View and the shell build on it.
file(GLOB _core_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*.cpp)
add_library(tundro_app_core STATIC ${_core_sources})
target_link_libraries(tundro_app_core PUBLIC tundro_base tundro_engine_service
                      tundro_engine_reviewlink tundro_engine_download tundro_engine_send
                      tundro_engine_watch tundro_engine_ledger tundro_engine_paths)
tundro_use_pch(tundro_app_core)

file(GLOB _core_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/*_test.cpp)
file(GLOB _core_concurrent CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/*_concurrent_test.cpp)
list(REMOVE_ITEM _core_tests ${_core_concurrent})
tundro_test(core_tests SOURCES ${_core_tests} LIBS tundro_app_core tundro_testkit
  LABELS core)
tundro_test(core_concurrent_tests SOURCES ${_core_concurrent} LIBS tundro_app_core tundro_testkit
  LABELS core concurrent)

# The crash test: a driver process runs a real core against the stand-in and is killed with
# SIGKILL at points of its progress, then started again on the same data folder.
if(BUILD_TESTING)
  add_executable(core_crash_driver ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/crash/crash_driver.cpp)
  target_link_libraries(core_crash_driver PRIVATE tundro_app_core tundro_app_view tundro_testkit_core
                                                  fmt::fmt nlohmann_json::nlohmann_json)
  tundro_test(core_crash_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/crash/crash_test.cpp
              LIBS tundro_app_core tundro_testkit LABELS core crash)
  target_compile_definitions(core_crash_tests
                             PRIVATE TUNDRO_CRASH_DRIVER="$<TARGET_FILE:core_crash_driver>")
  add_dependencies(core_crash_tests core_crash_driver)
endif()
