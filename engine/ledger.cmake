# The transfer ledger: the SQLite file of downloads, sends and watch folders.
tundro_engine_area(ledger
  SOURCES ledger.cpp ledger_sql.cpp ledger_downloads.cpp ledger_sends.cpp ledger_watch.cpp
  LIBS SQLite::SQLite3)

tundro_engine_tests(ledger_tests
  SOURCES ledger_file_test.cpp ledger_downloads_test.cpp ledger_sends_test.cpp
          ledger_watch_test.cpp
  LIBS tundro_engine_ledger SQLite::SQLite3
  LABELS ledger)

tundro_engine_tests(ledger_concurrent_tests
  SOURCES ledger_concurrent_test.cpp
  LIBS tundro_engine_ledger SQLite::SQLite3
  LABELS concurrent)
