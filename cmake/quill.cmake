# Warning flags for our own targets only, so third-party headers are not affected.
add_library(quill_warnings INTERFACE)
target_compile_options(quill_warnings INTERFACE -Wall -Wextra -Wpedantic
  -Wno-missing-field-initializers
  $<$<BOOL:${QUILL_WERROR}>:-Werror>
  # g++ 12 at -O3 reports impossible overflows and uninitialised members inside std::vector and
  # std::optional code it inlined; keep them visible but do not fail a Release build on them.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${QUILL_WERROR}>>:-Wno-error=stringop-overflow
    -Wno-error=array-bounds -Wno-error=maybe-uninitialized>
  # At -O3 and -Os it also reports overlaps and reads inside inlined std::string code
  # ("literal" + std::string, GCC bug 105329): warnings there, errors in the other build types.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${QUILL_WERROR}>,$<CONFIG:Release,MinSizeRel>>:-Wno-error=restrict
    -Wno-error=stringop-overread>)

# quill_module(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per module: quill_<name>, aliased quill::<name>.
function(quill_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quill_${name} STATIC ${M_SOURCES})
  add_library(quill::${name} ALIAS quill_${name})
  target_include_directories(quill_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quill_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE quill_warnings ${M_PRIVATE_DEPS})
endfunction()

# quill_test(name SOURCES ... [DEPS ...] LABELS unit|loopback|gpu [RUNS_QUILL]): one GoogleTest
# executable, discovered by CTest. Every test has a label, so `ctest -L unit` (in-process, no
# sockets, no child processes: seconds) can be run apart from `-L loopback` (servers on 127.0.0.1,
# runs of the built binary) and `-L gpu` (a window under Xvfb). RUNS_QUILL: the test runs the
# built `quill` (QUILL_BINARY), which is then built first; other tests link only what they test.
set(QUILL_TEST_LABELS unit loopback gpu)
function(quill_test name)
  cmake_parse_arguments(T "RUNS_QUILL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "quill_test(${name}): LABELS is required (one of: ${QUILL_TEST_LABELS})")
  endif()
  foreach(label IN LISTS T_LABELS)
    if(NOT label IN_LIST QUILL_TEST_LABELS)
      message(FATAL_ERROR "quill_test(${name}): unknown label ${label} (one of: ${QUILL_TEST_LABELS})")
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quill_warnings quill::test_support ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_RUNS_QUILL)
    target_compile_definitions(${name} PRIVATE QUILL_BINARY="$<TARGET_FILE:quill>")
    add_dependencies(${name} quill)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS "${T_LABELS}")
endfunction()

# quill_bench(name SOURCES ... [DEPS ...]): one Google Benchmark program.
function(quill_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE quill_warnings ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
