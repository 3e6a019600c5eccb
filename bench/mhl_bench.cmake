# bench/mhl_bench ROOT: streamed MD5 of every file under ROOT plus one hash-list generation,
# against md5sum over the same files.
add_executable(mhl_bench ${CMAKE_CURRENT_SOURCE_DIR}/mhl_bench.cpp)
target_link_libraries(mhl_bench PRIVATE tundro_engine_hashlists)
