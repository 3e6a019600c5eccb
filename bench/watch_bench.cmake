# watch_bench [--quick] [--dir DIR] [--rounds R] [--no-open] [--pass | --latency]: one full pass of a watch
# folder of 100,000 files in 1,000 folders against `find DIR -printf '%p %s %T@\n'`, and the time
# from the last write of 1,000 files arriving at once to their hand-off, less the settle time.
if(TARGET tundro_engine_watch AND TARGET tundro_testkit)
  add_executable(watch_bench ${CMAKE_CURRENT_LIST_DIR}/watch_bench.cpp)
  # The watch tests' recording send double (engine/watch/tests/watch_support.h) needs GoogleTest.
  target_link_libraries(watch_bench PRIVATE tundro_engine_watch tundro_testkit GTest::gtest)
endif()
