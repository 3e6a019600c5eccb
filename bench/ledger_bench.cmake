# ledger_bench --dir DIR [--quick]: the ledger's hot writes (range and part bookkeeping) through
# its cached statements against the sqlite3 shell running the same statements and pragmas.
add_executable(ledger_bench ${CMAKE_CURRENT_SOURCE_DIR}/ledger_bench.cpp)
target_link_libraries(ledger_bench PRIVATE tundro_engine_ledger)
