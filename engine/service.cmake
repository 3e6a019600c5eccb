# Service access: errors and refusals, WorkOS sign-in, the session in the keychain and the
# media service client.
tundro_engine_area(service
  SOURCES
    auth.cpp
    config.cpp
    error.cpp
    keychain.cpp
    lib/http.cpp
    reviewlink/error.cpp
    send/api.cpp
    send/error.cpp
    session.cpp
  LIBS PkgConfig::LIBSECRET nlohmann_json::nlohmann_json fmt::fmt)

tundro_engine_tests(service_errors_test
  SOURCES error_test.cpp link_error_test.cpp send_error_test.cpp
  LIBS tundro_engine_service
  LABELS service)

tundro_engine_tests(service_auth_test
  SOURCES auth_test.cpp
  LIBS tundro_engine_service tundro_testkit
  LABELS service)

tundro_engine_tests(service_session_test
  SOURCES session_test.cpp
  LIBS tundro_engine_service tundro_testkit
  LABELS service)

tundro_engine_tests(service_send_api_test
  SOURCES send_api_test.cpp
  LIBS tundro_engine_service tundro_testkit
  LABELS service)

# Against a real Secret Service: gnome-keyring in a private D-Bus session that the wrapper
# starts for the run.
if(BUILD_TESTING)
  add_executable(service_keychain_test
                 ${CMAKE_SOURCE_DIR}/engine/tests/keychain_secret_service_test.cpp)
  target_link_libraries(service_keychain_test PRIVATE tundro_engine_service GTest::gtest_main)
  add_test(NAME service_keychain_secret_service
           COMMAND ${CMAKE_SOURCE_DIR}/engine/tests/with_secret_service.sh
                   $<TARGET_FILE:service_keychain_test>)
  set_tests_properties(service_keychain_secret_service PROPERTIES LABELS service)
endif()
