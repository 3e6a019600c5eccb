# The app's side of the Live drive: the helper's slot, its start and restarts, its events,
# mounts, the cache, Live on and off, the answers to the helper's requests and saves turned into
# project files.
file(GLOB _live_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/live/*.cpp)
add_library(tundro_app_live STATIC ${_live_sources})
target_link_libraries(tundro_app_live PUBLIC tundro_app_core tundro_app_projects
                      tundro_engine_drive tundro_engine_library tundro_engine_text)
tundro_use_pch(tundro_app_live)

file(GLOB _live_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/live/tests/*_test.cpp)
file(GLOB _live_concurrent CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/live/tests/*_concurrent_test.cpp)
list(REMOVE_ITEM _live_tests ${_live_concurrent})
if(_live_tests)
  tundro_test(live_tests SOURCES ${_live_tests} LIBS tundro_app_live tundro_testkit
              LABELS live)
endif()
if(_live_concurrent)
  tundro_test(live_concurrent_tests SOURCES ${_live_concurrent}
              LIBS tundro_app_live tundro_testkit LABELS live concurrent)
endif()


# The drive for real: the real helper, its FUSE mounts and the stand-in. The helper's folder is
# read after this one, so the target is made at the end of the configuration.
function(tundro_app_live_end_to_end)
  if(BUILD_TESTING AND TARGET tundro-drive AND TARGET tundro-mount)
    tundro_test(live_e2e_tests SOURCES ${CMAKE_SOURCE_DIR}/app/live/tests/drive_end_to_end.cpp
                ${CMAKE_SOURCE_DIR}/app/live/tests/drive_large_read.cpp
                ${CMAKE_SOURCE_DIR}/app/live/tests/core_drive_end_to_end.cpp
                LIBS tundro_app_live tundro_testkit LABELS live)
    add_dependencies(live_e2e_tests tundro-drive tundro-mount)
    target_compile_definitions(live_e2e_tests PRIVATE
      TUNDRO_DRIVE_PROGRAM="$<TARGET_FILE:tundro-drive>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tundro_app_live_end_to_end)
