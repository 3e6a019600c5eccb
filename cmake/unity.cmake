# Files that cannot share a unity batch with the rest of their target (they clash with a
# neighbour's file-local names or macros), relative to the source root. Each is compiled on
# its own when TUNDRO_UNITY is on.
set(TUNDRO_UNITY_SKIP
  base/log.cpp
  base/tests/sync_concurrent_test.cpp
  drive/helper/clock.cpp
  engine/download/tests/download_crash_test.cpp
  engine/drive/upload_hook.cpp
  engine/send/growing_follow.cpp
  engine/service/send_error.cpp
  engine/service/tests/send_error_test.cpp
  engine/service/tests/session_test.cpp
  engine/service/tests/supabase_test.cpp
  engine/watch/walk.cpp
  nfs/portmap.cpp
  nfs/testing/memory_fs.cpp
  nfs/tests/server_limits_test.cpp
  nfs/watcher.cpp
  testkit/routes_media.cpp
  testkit/routes_portal.cpp
  testkit/routes_send.cpp
)

# Source properties belong to a directory, so mark the files in every directory of the build.
function(tundro_unity_skip_in dir)
  foreach(_file IN LISTS TUNDRO_UNITY_SKIP)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${_file} DIRECTORY ${dir}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    tundro_unity_skip_in(${_sub})
  endforeach()
endfunction()
if(TUNDRO_UNITY AND TUNDRO_UNITY_SKIP)
  tundro_unity_skip_in(${CMAKE_SOURCE_DIR})
endif()
