# Helpers shared by every area, so a new area never edits the top level.

# Unit and end-to-end tests: one GoogleTest binary, each test its own CTest
# entry (and so its own process and network namespace, see tests/support),
# labelled with the binary's name so that a run can pick binaries (ctest -L).
# PROGRAMS names the programs an end-to-end test starts, so that building the
# test builds them too. SLOW names (GoogleTest filters; * for all) the tests
# that keep a core busy for seconds (see SC_SLOW_TEST_PROPERTIES).
function(sc_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROGRAMS;SLOW" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  foreach(program ${T_PROGRAMS})
    add_dependencies(${name} ${program})
  endforeach()
  target_link_libraries(${name} PRIVATE sc_test_main ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  sc_test_compile_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(filter "*")
  if(T_SLOW)
    string(JOIN ":" filter ${T_SLOW})
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
      PROPERTIES TIMEOUT 120 LABELS ${name} ${SC_SLOW_TEST_PROPERTIES}
      ENVIRONMENT "SC_BIN_DIR=${SC_BIN_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    if(filter STREQUAL "*")
      return()
    endif()
    set(filter "-${filter}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT 120 LABELS ${name}
    ENVIRONMENT "SC_BIN_DIR=${SC_BIN_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# make test runs twice as many tests at once as there are cores: most tests
# wait on sockets and children most of the time. The few that keep a core
# busy for seconds count as two, and start first (ctest orders by COST while
# a tree has no timings of its own, as a clean clone has not), so that none
# is left running alone at the end.
set(SC_SLOW_TEST_PROPERTIES COST 1000 PROCESSORS 2)

# How the tests' own sources compile (tests/CMakeLists.txt says why).
function(sc_test_compile_options name)
  target_compile_options(${name} PRIVATE ${SC_TEST_COPTS})
  target_precompile_headers(${name} REUSE_FROM sc_test_pch)
endfunction()

# libFuzzer targets; only built in the fuzz build (SC_FUZZ=ON, clang). Every
# target is named <area>_<what>_fuzz and has its seeds in fuzz/corpus/<name>/.
function(sc_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT name MATCHES "^[a-z0-9]+(_[a-z0-9]+)*_fuzz$")
    message(FATAL_ERROR "fuzz target ${name}: name it <area>_<what>_fuzz")
  endif()
  file(GLOB seeds ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}/*)
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${name}: no seeds in fuzz/corpus/${name}/")
  endif()
  if(NOT SC_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# Benchmarks (Google Benchmark); CI runs each once as a smoke test. Each
# links the benchmarks' main() and the tests' harness (sc_bench_main,
# bench/support/bench_main.h).
function(sc_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} sc_bench_main benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
