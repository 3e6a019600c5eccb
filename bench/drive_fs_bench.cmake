# drive_fs_bench [--short]: the drive's file system over a fully cached project against nfs_serve
# over a folder of the same bytes, through nfs-ls -R and nfs-cp (listing, read, write).
if(TARGET tundro_drive_drivefs)
  add_executable(drive_fs_bench ${CMAKE_CURRENT_LIST_DIR}/drive_fs_bench.cpp)
  target_link_libraries(drive_fs_bench PRIVATE tundro_drive_drivefs)
  add_dependencies(drive_fs_bench nfs_serve)
endif()
