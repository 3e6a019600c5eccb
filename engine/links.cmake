# Review-link addresses, client, gates and sessions, assets and download batches; file
# references; asset selections with signed, probed addresses.
tundro_engine_area(links
  SOURCES
    fileref.cpp
    reviewlink/address.cpp
    reviewlink/records.cpp
    reviewlink/client.cpp
    assets.cpp
  LIBS tundro_engine_service tundro_engine_hashlists CURL::libcurl nlohmann_json::nlohmann_json
       fmt::fmt)

tundro_engine_tests(links_tests
  SOURCES reviewlink_address_test.cpp fileref_test.cpp reviewlink_records_test.cpp assets_test.cpp
  LIBS tundro_engine_links
  LABELS links)

# Against the stand-in service.
tundro_engine_tests(links_service_tests
  SOURCES reviewlink_client_test.cpp assets_sign_test.cpp assets_standin_test.cpp
  LIBS tundro_engine_links tundro_testkit
  LABELS links)

# Built from the parser's own source, so that it needs nothing of the service area.
tundro_fuzz(fuzz_parse_link
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_parse_link.cpp
          ${CMAKE_CURRENT_LIST_DIR}/src/reviewlink/address.cpp
  LIBS tundro_engine_hashlists CURL::libcurl)
if(TARGET fuzz_parse_link)
  # The test script runs build/fuzz/fuzz_* from the top of the build tree.
  set_target_properties(fuzz_parse_link PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

tundro_engine_tests(links_concurrent_tests
  SOURCES reviewlink_concurrent_test.cpp
  LIBS tundro_engine_links tundro_testkit
  LABELS concurrent)
