# nfs_serve: the example server over a local folder; nfs_bench.sh compares it with nfs-ganesha.
add_executable(nfs_serve ${CMAKE_CURRENT_LIST_DIR}/nfs_serve.cpp)
target_link_libraries(nfs_serve PRIVATE tundro_nfs_testing)

# libnfs-utils' tools (nfs-ls, nfs-cat, nfs-cp) against nfs_serve as a separate process.
tundro_test(nfs_serve_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../nfs/tests/serve_tools_test.cpp
  LIBS tundro_nfs
  LABELS nfs)
if(TARGET nfs_serve_tests)
  target_compile_definitions(nfs_serve_tests PRIVATE NFS_SERVE="$<TARGET_FILE:nfs_serve>")
  add_dependencies(nfs_serve_tests nfs_serve)
endif()
