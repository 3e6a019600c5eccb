# Send preparation records, content types and ids, send status, targets and people, workspace
# membership.
tundro_engine_area(send_client
  SOURCES send/content.cpp
  LIBS PkgConfig::PCRE2 OpenSSL::Crypto)

tundro_engine_tests(send_client_tests
  SOURCES send_content_test.cpp
  LIBS tundro_engine_send_client
  LABELS send_client)
