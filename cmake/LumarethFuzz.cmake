# Fuzz targets. Each target is one source file beside the code it fuzzes
# (a fuzz/ folder) that defines LLVMFuzzerTestOneInput, with its corpora in
# fuzz/NAME/seeds and fuzz/NAME/crashes.
#
# The fuzz build (LUMARETH_FUZZ, clang with libFuzzer, folder build-fuzz: `make
# fuzz`) links each as fuzz_NAME and lists it in fuzz/targets.txt for
# scripts/run-fuzz. Every other build compiles the same file under an entry
# name of its own into the replay program fuzz_replay_GROUP, which the targets
# of one area share (they compile and link together), and whose main feeds the
# target named by its first argument each committed input. That is the test
# fuzz.NAME, and again asan.fuzz.NAME for the sanitizer build, so that a fault
# once found stays mended.
add_custom_target(fuzz-targets)
set(LUMARETH_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
file(WRITE ${LUMARETH_FUZZ_LIST} "")

# lumareth_fuzz_target(NAME SOURCE src IN GROUP LIBS lib... [OPTIONS compile-option...])
function(lumareth_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;IN" "LIBS;OPTIONS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  lumareth_test_input(${corpus}/seeds)
  get_filename_component(source ${F_SOURCE} ABSOLUTE)
  if(LUMARETH_FUZZ)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} fuzz_support)
    target_compile_options(fuzz_${name} PRIVATE ${F_OPTIONS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz-targets fuzz_${name})
    file(APPEND ${LUMARETH_FUZZ_LIST} "${name} ${corpus}\n")
    return()
  endif()
  set(program fuzz_replay_${F_IN})
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE fuzz_replay)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit)
    add_dependencies(unit-tests ${program})
  endif()
  set(entry lumareth_fuzz_${name})
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/fuzz_entry_${name}.cpp)
  file(CONFIGURE OUTPUT ${wrapper} @ONLY CONTENT [=[
// The fuzz target @name@ under an entry name of its own, for the replay program.
#define LLVMFuzzerTestOneInput @entry@
#include "@source@"
#undef LLVMFuzzerTestOneInput
#include "fuzz_support/replay.h"
[[maybe_unused]] static const bool @entry@_registered = fuzz_support::register_replay("@name@", &@entry@);
]=])
  target_sources(${program} PRIVATE ${wrapper})
  target_link_libraries(${program} PRIVATE ${F_LIBS})
  target_compile_options(${program} PRIVATE ${F_OPTIONS})
  add_test(NAME fuzz.${name} COMMAND ${program} ${name} ${corpus}/seeds ${corpus}/crashes)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz")
  if(LUMARETH_ASAN_DIR AND NOT LUMARETH_SANITIZE)
    add_test(NAME asan.fuzz.${name} COMMAND ${LUMARETH_ASAN_DIR}/unit/${program} ${name} ${corpus}/seeds ${corpus}/crashes)
    set_tests_properties(asan.fuzz.${name} PROPERTIES LABELS "asan;fuzz"
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()
