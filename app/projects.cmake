# The main window's side of projects: the main-window state, workspaces and the project list,
# library pages as the page draws them, project rows, review links of items and thumbnails.
# Written over the state they read and write, so that the core calls them.
file(GLOB _projects_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/projects/*.cpp)
add_library(tundro_app_projects STATIC ${_projects_sources})
target_link_libraries(tundro_app_projects PUBLIC tundro_base tundro_engine_library
                      tundro_engine_drive)
tundro_use_pch(tundro_app_projects)

file(GLOB _projects_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/projects/tests/*_test.cpp)
file(GLOB _projects_concurrent CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/projects/tests/*_concurrent_test.cpp)
list(REMOVE_ITEM _projects_tests ${_projects_concurrent})
if(_projects_tests)
  tundro_test(projects_tests SOURCES ${_projects_tests}
              LIBS tundro_app_projects tundro_testkit LABELS projects)
endif()
if(TARGET projects_tests)
  # The demo workspace scripts/run serves.
  target_compile_definitions(projects_tests PRIVATE
    TUNDRO_STANDIN_DEFAULT_SEED="${CMAKE_SOURCE_DIR}/testkit/seed/default.json")
endif()
if(_projects_concurrent)
  tundro_test(projects_concurrent_tests SOURCES ${_projects_concurrent}
              LIBS tundro_app_projects tundro_testkit LABELS projects concurrent)
endif()

# Drops plan with the send engine; selections name their files as the download engine does.
target_link_libraries(tundro_app_projects PUBLIC tundro_engine_send tundro_engine_download)
