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
