# The desktop shell (GTK 3, WebKitGTK 4.1, AppIndicator), its embedded page bundle and its tests.
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1
                  ayatana-appindicator3-0.1)
pkg_check_modules(SHELL_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The bundle tool runs at build time: Brotli streams and the scripts' SHA-256 for the policy.
add_executable(tundro_bundle_tool ${CMAKE_CURRENT_SOURCE_DIR}/shell/tool/bundle_tool.cpp)
target_link_libraries(tundro_bundle_tool PRIVATE PkgConfig::SHELL_BROTLI OpenSSL::Crypto)

# The web UI bundle when it exists, else the shell's own placeholder page.
set(_ui_root ${CMAKE_SOURCE_DIR}/ui-dist)
if(NOT EXISTS ${_ui_root}/index.html)
  set(_ui_root ${CMAKE_CURRENT_SOURCE_DIR}/shell/placeholder)
endif()
file(GLOB _ui_files CONFIGURE_DEPENDS RELATIVE ${_ui_root}
     ${_ui_root}/*.html ${_ui_root}/*.css ${_ui_root}/main.js
     ${_ui_root}/fonts/*.woff2 ${_ui_root}/brand/*.png)
list(SORT _ui_files)
set(_ui_deps "")
foreach(_f IN LISTS _ui_files)
  list(APPEND _ui_deps ${_ui_root}/${_f})
endforeach()
set(_bundle_cpp ${CMAKE_CURRENT_BINARY_DIR}/shell_bundle.cpp)
# The page's own TRANSFER_UI follows the build setting.
set(_bundle_flags "")
if(TRANSFER_UI STREQUAL "1")
  set(_bundle_flags --transfer-ui)
endif()
add_custom_command(OUTPUT ${_bundle_cpp}
  COMMAND tundro_bundle_tool ${_bundle_flags} ${_bundle_cpp} ${_ui_root} ${_ui_files}
  DEPENDS tundro_bundle_tool ${_ui_deps}
  COMMENT "Embedding the page bundle"
  VERBATIM)

file(GLOB _shell_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/*.cpp)
add_library(tundro_app_shell STATIC ${_shell_sources} ${_bundle_cpp})
target_link_libraries(tundro_app_shell PUBLIC tundro_base PkgConfig::SHELL_GTK
                                       PRIVATE OpenSSL::Crypto PkgConfig::SHELL_BROTLI)
tundro_use_pch(tundro_app_shell)

if(NOT BUILD_TESTING)
  return()
endif()
pkg_check_modules(SHELL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Headless tests of the shell's decisions, the bundle and the updater.
tundro_test(shell_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/tests/decisions_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/tests/bundle_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/tests/updater_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/tests/assets_window_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/tests/drops_test.cpp
  LIBS tundro_app_shell PkgConfig::SHELL_HTTPLIB
  LABELS shell)

# The real application under Xvfb and a private D-Bus session, one process per test. WebKit's
# processes do not start under the sanitizers, so these run in plain trees only.
if(NOT TUNDRO_SANITIZE)
  find_program(SHELL_XVFB_RUN xvfb-run)
  find_program(SHELL_DBUS_RUN dbus-run-session)
  # Real drags in the tests: the pointer moved and pressed through the X test extension.
  pkg_check_modules(SHELL_XTEST REQUIRED IMPORTED_TARGET x11 xtst)
  file(GLOB _gui_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/gui_tests/*_test.cpp)
  add_executable(shell_gui_tests ${_gui_tests} ${CMAKE_CURRENT_SOURCE_DIR}/shell/gui_tests/gui.cpp)
  # The whole stand-in (its own copy of the test certificate included) for the wired app.
  target_link_libraries(shell_gui_tests PRIVATE tundro_app_shell tundro_testkit
                                        PkgConfig::SHELL_HTTPLIB PkgConfig::SHELL_XTEST
                                        GTest::gtest_main)
  # The assembled application (app/main) with the real dispatcher and the View's schema.
  target_link_libraries(shell_gui_tests PRIVATE tundro_app_main)
  target_compile_definitions(shell_gui_tests PRIVATE
                             TUNDRO_VIEW_SCHEMA="${CMAKE_CURRENT_SOURCE_DIR}/view/view.schema.json")
  target_compile_options(shell_gui_tests PRIVATE -O0)
  target_compile_definitions(shell_gui_tests PRIVATE
    TUNDRO_STANDIN_DEFAULT_SEED="${CMAKE_SOURCE_DIR}/testkit/seed/default.json")
  # The deep-link test launches the real executable a second time.
  target_compile_definitions(shell_gui_tests PRIVATE ORVEL_TRANSFER="$<TARGET_FILE:orvel-transfer>")
  add_dependencies(shell_gui_tests orvel-transfer)
  if(SHELL_XVFB_RUN AND SHELL_DBUS_RUN)
    set_target_properties(shell_gui_tests PROPERTIES CROSSCOMPILING_EMULATOR
                          ${CMAKE_CURRENT_SOURCE_DIR}/shell/gui_tests/under_display.sh)
    gtest_discover_tests(shell_gui_tests DISCOVERY_TIMEOUT 120 TEST_PREFIX "gui."
                         PROPERTIES LABELS "shell,gui" TIMEOUT 180)
  endif()
endif()
