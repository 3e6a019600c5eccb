# Send preparation records, content types and ids, send status, targets and people, workspace
# membership.
tundro_engine_area(send_client
  SOURCES
    send/content.cpp
    send/email.cpp
    send/prepared.cpp
  LIBS PkgConfig::PCRE2 ICU::uc nlohmann_json::nlohmann_json)

tundro_engine_tests(send_client_tests
  SOURCES send_content_test.cpp send_email_test.cpp send_prepared_test.cpp
  LIBS tundro_engine_send_client
  LABELS send_client)
