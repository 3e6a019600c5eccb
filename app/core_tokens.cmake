# The application core's token sources, built once here for the app and the engine's tests.
add_library(tundro_app_core STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/core/tokens.cpp)
target_include_directories(tundro_app_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(tundro_app_core PUBLIC tundro_engine_service)
