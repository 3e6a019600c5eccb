# Send preparation records, content types and ids, send status, targets and people, workspace
# membership.
tundro_engine_area(send_client
  SOURCES
    send/content.cpp
    send/email.cpp
    send/people.cpp
    send/prepared.cpp
    send/status.cpp
    send/targets.cpp
    supabase.cpp
  LIBS tundro_engine_service tundro_engine_hashlists PkgConfig::PCRE2 ICU::uc CURL::libcurl nlohmann_json::nlohmann_json
       fmt::fmt)

tundro_engine_tests(send_client_tests
  SOURCES send_content_test.cpp send_email_test.cpp send_prepared_test.cpp
  LIBS tundro_engine_send_client
  LABELS send_client)

# Against the stand-in service.
tundro_engine_tests(send_client_service_tests
  SOURCES send_status_test.cpp send_people_test.cpp supabase_test.cpp
  LIBS tundro_engine_send_client tundro_testkit
  LABELS send_client)

# One label only: test discovery keeps a single label per test, and this one must also run
# under ThreadSanitizer.
tundro_engine_tests(send_targets_tests
  SOURCES send_targets_test.cpp
  LIBS tundro_engine_send_client tundro_testkit
  LABELS concurrent)
