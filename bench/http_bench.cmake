# http_bench [MiB]: one large download from a local cpp-httplib server through base::HttpClient,
# against `curl -o /dev/null` of the same address.
pkg_check_modules(BENCH_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(TARGET PkgConfig::BENCH_HTTPLIB)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE tundro_base PkgConfig::BENCH_HTTPLIB)
endif()
