# app_bench [--rounds R]: Core::send_targets for 200 projects against `xargs -P8 curl` making the
# same calls to the stand-in (wall time and peak link lists in flight), and Core::load_saved over
# a ledger of 10,000 rows against the sqlite3 shell running the same SELECT.
if(TARGET tundro_app_core AND TARGET tundro_testkit)
  add_executable(app_bench ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp)
  # The stand-in's scratch folder reports through GoogleTest.
  target_link_libraries(app_bench PRIVATE tundro_app_core tundro_testkit GTest::gtest)
endif()
