# libtundro_nfs: the NFSv3 server layer (xdr, rpc, portmap, mount, nfs3, server).
add_library(tundro_nfs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filesystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nfs3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nfs3_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nfs3_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nfs3_xdr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers.cpp)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH _tundro_nfs_root)
target_include_directories(tundro_nfs PUBLIC ${_tundro_nfs_root})
target_link_libraries(tundro_nfs PUBLIC Threads::Threads fmt::fmt)
tundro_use_pch(tundro_nfs)

# File systems for tests, the fuzz target and the example server: one in memory, one over a
# local folder.
add_library(tundro_nfs_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/testing/folder_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/memory_fs.cpp)
target_link_libraries(tundro_nfs_testing PUBLIC tundro_nfs)
tundro_use_pch(tundro_nfs_testing)

tundro_test(nfs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/xdr_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/rpc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/drc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/folder_fs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/peer_test.cpp
  LIBS tundro_nfs_testing
  LABELS nfs)

tundro_test(nfs_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/client_memory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/client_folder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/client_changes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/server_limits_test.cpp
  LIBS tundro_nfs_testing PkgConfig::LIBNFS
  LABELS nfs concurrent)


tundro_fuzz(fuzz_nfs_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_records.cpp
  LIBS tundro_nfs_testing)
if(TARGET fuzz_nfs_records)
  # The test script runs build/fuzz/fuzz_* from the top of the build tree.
  set_target_properties(fuzz_nfs_records PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
