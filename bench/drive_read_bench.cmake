# drive_read_bench [MiB]: reads of one remote file through the drive's read scheduler and block
# cache, from the stand-in with each connection capped at 40 MB/s and 20 ms added latency, against
# aria2c (cold sequential), curl -r (random 4 KiB) and a direct read of the cache file (warm).
if(TARGET tundro_drive_cache AND TARGET tundro_testkit AND TARGET GTest::gtest)
  add_executable(drive_read_bench ${CMAKE_CURRENT_LIST_DIR}/drive_read_bench.cpp)
  target_link_libraries(drive_read_bench PRIVATE tundro_drive_cache tundro_testkit GTest::gtest)
endif()
