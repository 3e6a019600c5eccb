# library_bench [--items N] [--rounds R]: a walk of a 100,000-item folder tree through the
# project library against one sequential curl of the same requests piped to `jq -c` (wall
# time, requests, peak RSS); and 200 uncached thumbnails at once against `curl --parallel`.
if(TARGET tundro_app_projects AND TARGET tundro_testkit)
  add_executable(library_bench ${CMAKE_CURRENT_LIST_DIR}/library_bench.cpp)
  # The stand-in's scratch folder reports through GoogleTest.
  target_link_libraries(library_bench PRIVATE tundro_app_projects tundro_testkit GTest::gtest)
endif()
