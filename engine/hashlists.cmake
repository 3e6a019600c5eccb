# Safe names and paths, folder plans, ASC MHL generations and their chain with C4 identifiers.
tundro_engine_area(hashlists
  SOURCES unicode_text.cpp paths.cpp folder_plan.cpp c4.cpp mhl_chain.cpp mhl.cpp
  LIBS ICU::uc ICU::i18n PkgConfig::PCRE2)

tundro_engine_tests(hashlists_tests
  SOURCES paths_test.cpp folder_plan_test.cpp c4_test.cpp mhl_chain_test.cpp mhl_test.cpp
  LIBS tundro_engine_hashlists
  LABELS hashlists)
# One label only: test discovery keeps a single label per test.
tundro_engine_tests(hashlists_concurrent_tests
  SOURCES hashlists_concurrent_test.cpp
  LIBS tundro_engine_hashlists
  LABELS concurrent)
if(TARGET hashlists_tests)
  # xmllint checks written files against the published schemas when they are there.
  target_compile_definitions(hashlists_tests PRIVATE
    TUNDRO_ASCMHL_SCHEMA_DIR="${CMAKE_SOURCE_DIR}/../shared/formats/ascmhl"
    TUNDRO_HASHLISTS_DATA_DIR="${CMAKE_SOURCE_DIR}/engine/tests/data/hashlists")
endif()
