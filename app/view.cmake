# Commands, the View and the app store: the dispatcher the shell hands every page command to,
# the View the page draws and its emitter, the tray's texts, and the store's tables in the
# ledger's database file. GIO (not GTK) for the file manager and the system's opener.
pkg_check_modules(VIEW_GIO REQUIRED IMPORTED_TARGET gio-2.0)
file(GLOB _view_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/view/*.cpp)
add_library(tundro_app_view STATIC ${_view_sources})
target_link_libraries(tundro_app_view PUBLIC tundro_base tundro_app_core tundro_app_projects
                      tundro_app_live
                      tundro_engine_ledger tundro_engine_text SQLite::SQLite3 ICU::uc
                      PkgConfig::VIEW_GIO)
tundro_use_pch(tundro_app_view)

# The rows, texts and store tests need no stand-in; the dispatcher's and the View's run a core
# against it.
if(BUILD_TESTING)
file(GLOB _view_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/*_test.cpp)
file(GLOB _view_concurrent CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/*_concurrent_test.cpp)
set(_view_core_tests ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/view_commands_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/view_build_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/view_projects_test.cpp)
list(APPEND _view_core_tests ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/view_bind_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/view/tests/view_capped_test.cpp)
list(REMOVE_ITEM _view_tests ${_view_concurrent} ${_view_core_tests})
set(_view_schema TUNDRO_VIEW_SCHEMA="${CMAKE_CURRENT_SOURCE_DIR}/view/view.schema.json")
tundro_test(app_view_tests SOURCES ${_view_tests} LIBS tundro_app_view LABELS view)
target_compile_definitions(app_view_tests PRIVATE ${_view_schema})
tundro_test(app_view_core_tests SOURCES ${_view_core_tests} LIBS tundro_app_view tundro_testkit
            LABELS view)
target_compile_definitions(app_view_core_tests PRIVATE ${_view_schema})
tundro_test(app_view_concurrent_tests SOURCES ${_view_concurrent}
            LIBS tundro_app_view tundro_testkit LABELS view concurrent)
target_compile_definitions(app_view_concurrent_tests PRIVATE ${_view_schema})
endif()
