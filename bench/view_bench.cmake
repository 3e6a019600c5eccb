# view_bench [--quick]: Core::view over 50 project uploads of 10,000 files each (build and
# serialize) against nlohmann's own dump of a document of the same shape built directly, as a
# ratio; then the emitter under 1,000 wake-ups a second for 10 s: builds per second and whether
# the last change arrived.
if(TARGET tundro_app_view AND TARGET tundro_testkit)
  add_executable(view_bench ${CMAKE_CURRENT_LIST_DIR}/view_bench.cpp)
  target_link_libraries(view_bench PRIVATE tundro_app_view tundro_testkit)
endif()
