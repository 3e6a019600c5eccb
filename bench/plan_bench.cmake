# plan_bench ROOT [--quick]: plans a drop of a generated tree of about 200,000 entries and times
# `find ROOT -printf '%p %s\n' | LC_ALL=C sort` on the same tree.
add_executable(plan_bench ${CMAKE_CURRENT_SOURCE_DIR}/plan_bench.cpp)
target_link_libraries(plan_bench PRIVATE tundro_engine_send)
