# MD5 of a file through base::Md5 against md5sum on the same file.
add_executable(bench_base_md5 ${CMAKE_CURRENT_SOURCE_DIR}/base_md5.cpp)
target_link_libraries(bench_base_md5 PRIVATE tundro_base)
