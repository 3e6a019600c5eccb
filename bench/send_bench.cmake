# send_bench [--quick] [--dir DIR] [--mib N] [--rounds R] [--limits 1,4,16,64]: our send of a
# generated file (4 GiB; --quick 256 MiB) in 8 MiB parts to the stand-in's sink at each in-flight
# limit, against `curl --parallel --parallel-max N -T` of the same pre-split parts; MB/s, CPU
# seconds per GB, peak RSS and the time per part of each, and the ratio ours/curl.
if(TARGET tundro_engine_send AND TARGET tundro_testkit)
  add_executable(send_bench ${CMAKE_CURRENT_LIST_DIR}/send_bench.cpp)
  target_link_libraries(send_bench PRIVATE tundro_engine_send tundro_testkit)
endif()
