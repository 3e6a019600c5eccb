# drive_mount_bench [--short] [--runs N]: the real tundro-drive with a project of the stand-in's
# files mounted through tundro-mount, read, listed and written with cat, ls -lR and dd against
# nfs-cp from the helper's NFS port, aria2c, and the same on local disk.
if(TARGET tundro-drive AND TARGET tundro_testkit)
  add_executable(drive_mount_bench ${CMAKE_CURRENT_LIST_DIR}/drive_mount_bench.cpp)
  target_link_libraries(drive_mount_bench PRIVATE tundro_drive_mounts tundro_testkit
                                                  tundro_testkit_fake_app)
  target_compile_definitions(drive_mount_bench PRIVATE
    TUNDRO_DRIVE_PROGRAM="$<TARGET_FILE:tundro-drive>")
  add_dependencies(drive_mount_bench tundro-drive tundro-mount)
endif()
