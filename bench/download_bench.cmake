# download_bench [--quick] [--big-mib N] [--files N] [--only abc] [--dir DIR]: our verified
# download from the stand-in on loopback (fetch, flush, MD5 read-back, rename) against aria2c
# followed by md5sum: (a) one large file, (b) 1,000 files of 1 MiB, (c) what each side requests
# again when resumed after a SIGKILL half-way through the large file.
if(TARGET tundro_engine_download AND TARGET tundro_testkit)
  add_executable(download_bench ${CMAKE_CURRENT_SOURCE_DIR}/download_bench.cpp)
  target_link_libraries(download_bench PRIVATE tundro_engine_download tundro_testkit)
endif()
