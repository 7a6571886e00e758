# Extra settings of single benchmarks (included by bench/CMakeLists.txt).

# bench_log compares with a bare Boost.Log set-up and with spdlog, a
# benchmark-only dependency (Debian libspdlog-dev).
if(TARGET bench_log)
  target_include_directories(bench_log PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_log PRIVATE Boost::log)
  find_package(spdlog CONFIG)
  if(spdlog_FOUND)
    target_link_libraries(bench_log PRIVATE spdlog::spdlog)
    target_compile_definitions(bench_log PRIVATE KU_BENCH_HAVE_SPDLOG)
  endif()
endif()

# bench_kvo re-executes itself with the interposer preloaded; it has its own main.
if(TARGET bench_kvo)
  add_dependencies(bench_kvo qzkvo)
  target_link_libraries(bench_kvo PRIVATE benchmark::benchmark)
  target_compile_definitions(bench_kvo PRIVATE KU_KVO_LIBRARY="$<TARGET_FILE:qzkvo>")
endif()
