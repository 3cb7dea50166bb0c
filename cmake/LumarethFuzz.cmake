# Fuzz targets. Each target is one source file beside the code it fuzzes
# (a fuzz/ folder) that defines LLVMFuzzerTestOneInput, with its corpora in
# fuzz/NAME/seeds and fuzz/NAME/crashes.
#
# The fuzz build (LUMARETH_FUZZ, clang with libFuzzer, folder build-fuzz: `make
# fuzz`) links each as fuzz_NAME and lists it in fuzz/targets.txt for
# scripts/run-fuzz. Every other build links the same file with a small main
# that feeds it each committed input (fuzz_replay_NAME) and registers that as
# the test fuzz.NAME, and again as asan.fuzz.NAME for the sanitizer build, so
# that a fault once found stays mended.
add_custom_target(fuzz-targets)
set(LUMARETH_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
file(WRITE ${LUMARETH_FUZZ_LIST} "")

# lumareth_fuzz_target(NAME SOURCES src... LIBS lib... [OPTIONS compile-option...])
function(lumareth_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  lumareth_test_input(${corpus}/seeds)
  if(LUMARETH_FUZZ)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} fuzz_support)
    target_compile_options(fuzz_${name} PRIVATE ${F_OPTIONS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz-targets fuzz_${name})
    file(APPEND ${LUMARETH_FUZZ_LIST} "${name} ${corpus}\n")
    return()
  endif()
  add_executable(fuzz_replay_${name} ${F_SOURCES})
  target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS} fuzz_support fuzz_replay)
  target_compile_options(fuzz_replay_${name} PRIVATE ${F_OPTIONS})
  set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit)
  add_dependencies(unit-tests fuzz_replay_${name})
  add_test(NAME fuzz.${name} COMMAND fuzz_replay_${name} ${corpus}/seeds ${corpus}/crashes)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz")
  if(LUMARETH_ASAN_DIR AND NOT LUMARETH_SANITIZE)
    add_test(NAME asan.fuzz.${name} COMMAND ${LUMARETH_ASAN_DIR}/unit/fuzz_replay_${name} ${corpus}/seeds ${corpus}/crashes)
    set_tests_properties(asan.fuzz.${name} PROPERTIES LABELS "asan;fuzz"
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
