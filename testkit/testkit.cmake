# The stand-in service: a library linked whole (so every routes_*.cpp registers itself), the
# orvel-standin program and its tests. Any testkit/routes_<group>.cpp is picked up here.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

file(GLOB TUNDRO_TESTKIT_ROUTES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/routes_*.cpp)
add_library(tundro_testkit_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/standin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kept.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/row_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/faults.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reqlog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/auth.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tsan.cpp
  ${TUNDRO_TESTKIT_ROUTES})
target_include_directories(tundro_testkit_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tundro_testkit_core PUBLIC tundro_base PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                                                 nlohmann_json::nlohmann_json Threads::Threads)
tundro_use_pch(tundro_testkit_core)
tundro_test_code_checks(tundro_testkit_core)

# The run's test certificate alone, for tests that serve HTTPS of their own.
add_library(tundro_testkit_tls STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tls.cpp)
target_include_directories(tundro_testkit_tls PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tundro_testkit_tls PUBLIC OpenSSL::Crypto)

# Link this one: it keeps the route groups' registrars, which nothing else refers to.
add_library(tundro_testkit INTERFACE)
target_link_libraries(tundro_testkit INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tundro_testkit_core>")

add_executable(orvel-standin ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(orvel-standin PRIVATE tundro_testkit)

file(GLOB TUNDRO_TESTKIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
if(TUNDRO_TESTKIT_TESTS)
  tundro_test(testkit_tests SOURCES ${TUNDRO_TESTKIT_TESTS} LIBS tundro_testkit
              LABELS concurrent)
endif()
if(TARGET testkit_tests)
  target_compile_definitions(testkit_tests PRIVATE
    TUNDRO_STANDIN_PROGRAM="$<TARGET_FILE:orvel-standin>"
    TUNDRO_STANDIN_DEFAULT_SEED="${CMAKE_CURRENT_SOURCE_DIR}/seed/default.json")
  add_dependencies(testkit_tests orvel-standin)
endif()

# The scripted fake app of the drive tests: a program on pipes, lines in and out.
add_library(tundro_testkit_fake_app STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fake_app.cpp)
target_include_directories(tundro_testkit_fake_app PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tundro_testkit_fake_app PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
