# The application core's token sources, built once here for the app and the engine's tests.
add_library(tundro_app_core STATIC ${CMAKE_CURRENT_SOURCE_DIR}/core/tokens.cpp)
target_link_libraries(tundro_app_core PUBLIC tundro_engine_service)

tundro_test(core_tokens_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/core_tokens_test.cpp
  LIBS tundro_app_core tundro_testkit
  LABELS service)
tundro_test(core_tokens_concurrent_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/core_tokens_concurrent_test.cpp
  LIBS tundro_app_core tundro_testkit
  LABELS service concurrent)
