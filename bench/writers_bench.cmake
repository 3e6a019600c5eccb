# writers_bench [N ...] [--dir DIR] [--rounds R] [--gib G] [--part-mib M]: the open-for-writing
# check of N files (450 and 5,000), a few held open for writing by a child, against a bare
# `lsof -w -F pan -- paths…`; and the part check of a page-cached 4 GiB file at 1, 2, 4, …
# threads against `md5sum` of it.
if(TARGET tundro_engine_send AND TARGET tundro_common_watch)
  add_executable(writers_bench ${CMAKE_CURRENT_LIST_DIR}/writers_bench.cpp)
  target_link_libraries(writers_bench PRIVATE tundro_engine_send tundro_common_watch)
endif()
