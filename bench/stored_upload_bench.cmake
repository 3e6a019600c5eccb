# stored_upload_bench [MiB] [part MiB]: put_stored_file of one file in parts to the stand-in's
# sink, against sequential `curl -T` of the same parts to the same sink.
if(TARGET tundro_engine_drive AND TARGET tundro_testkit)
  add_executable(stored_upload_bench ${CMAKE_CURRENT_LIST_DIR}/stored_upload_bench.cpp)
  # testkit/support.h (its temporary folder) comes with GoogleTest.
  target_link_libraries(stored_upload_bench PRIVATE tundro_engine_drive tundro_testkit GTest::gtest)
endif()
