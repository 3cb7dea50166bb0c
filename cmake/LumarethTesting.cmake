# Test registration. Unit tests are GoogleTest programs built into unit/; the
# sanitizer builds build only them (targets unit-tests and tsan-unit-tests),
# and a normal build that knows the sanitizer build folders registers each of
# them again as asan.NAME and tsan.NAME, so a single ctest run counts every test.
# The ThreadSanitizer build covers the folders in LUMARETH_TSAN_FOLDERS: the
# Boost.Asio runtime of asyncrt, relaykit and the shell is built there without
# Asio's fenced blocks, so that its scheduler synchronises through mutexes the
# sanitizer sees. It leaves out the tests marked NO_TSAN: those that load the
# prebuilt recognition library, whose reports cannot be suppressed.
add_custom_target(unit-tests)
add_custom_target(tsan-unit-tests)
set(LUMARETH_TSAN_FOLDERS common speech asyncrt relaykit shell tests)

# Generated test data (made by speech/src/engine), known to every folder
# whatever the order in which they are added.
set(LUMARETH_TEST_MODELS_DIR ${CMAKE_BINARY_DIR}/testdata/speech-models)
set(LUMARETH_TEST_SPEECH_DIR ${CMAKE_BINARY_DIR}/testdata/speech)
# The generated set's parts as the fake download server serves them to
# qx-speech-testset (made by tests/dictation).
set(LUMARETH_TESTSET_SERVER_DIR ${CMAKE_BINARY_DIR}/testdata/testset-server)

# lumareth_test_input(PATH...): files or folders of the source tree that tests
# read; a missing one stops the configure step instead of failing a test later.
function(lumareth_test_input)
  foreach(path ${ARGN})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "A test input is missing: ${path}")
    endif()
  endforeach()
endfunction()
add_custom_target(benchmarks)

# lumareth_unit_test(NAME SOURCES src... LIBS lib... [ENV K=V...] [LABELS l...] [NO_TSAN] [IN PROGRAM])
# With IN, the sources join the test program PROGRAM, which several tests of a
# folder share: they compile together (a unity build instantiates the shared
# templates once) and link once. The test NAME then runs PROGRAM with a filter
# of the suites its own sources define, so each test keeps its name, its
# environment and its place among the parallel jobs.
function(lumareth_unit_test name)
  cmake_parse_arguments(T "NO_TSAN" "IN" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" folder "${folder}")
  set(tsan OFF)
  if(NOT T_NO_TSAN AND folder IN_LIST LUMARETH_TSAN_FOLDERS)
    set(tsan ON)
  endif()
  if(T_IN)
    set(program ${T_IN})
    lumareth_test_suites(suites ${T_SOURCES})
    set(patterns)
    foreach(suite ${suites})
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN patterns ":" filter)
    set(arguments --gtest_filter=${filter})
  else()
    set(program ${name})
    set(arguments)
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/unit
      LUMARETH_TSAN ${tsan})
    add_dependencies(unit-tests ${program})
    if(T_IN)
      # A deferred call reads its arguments when it runs: pass the name as text.
      cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL lumareth_check_test_filters [[${program}]])")
    endif()
    if(tsan)
      add_dependencies(tsan-unit-tests ${program})
    endif()
  else()
    get_target_property(program_tsan ${program} LUMARETH_TSAN)
    if(NOT program_tsan STREQUAL tsan)
      message(FATAL_ERROR "${name}: the tests of ${program} must all run under ThreadSanitizer or none")
    endif()
  endif()
  if(T_IN)
    set_property(TARGET ${program} APPEND PROPERTY LUMARETH_FILTERS ${filter})
  endif()
  target_sources(${program} PRIVATE ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  add_test(NAME ${name} COMMAND ${program} ${arguments})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" ENVIRONMENT "${T_ENV}")
  if(LUMARETH_ASAN_DIR AND NOT LUMARETH_SANITIZE)
    add_test(NAME asan.${name} COMMAND ${LUMARETH_ASAN_DIR}/unit/${program} ${arguments})
    # The throwaway TLS authority is made per build folder and built into that
    # folder's programs: the sanitizer build's tests need its own certificates.
    string(REPLACE "${CMAKE_BINARY_DIR}/testdata/tls" "${LUMARETH_ASAN_DIR}/testdata/tls" asan_env "${T_ENV}")
    set_tests_properties(asan.${name} PROPERTIES LABELS "asan;${T_LABELS}"
      ENVIRONMENT "${asan_env};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  if(tsan AND LUMARETH_TSAN_DIR AND NOT LUMARETH_SANITIZE AND NOT LUMARETH_TSAN)
    add_test(NAME tsan.${name} COMMAND ${LUMARETH_TSAN_DIR}/unit/${program} ${arguments})
    string(REPLACE "${CMAKE_BINARY_DIR}/testdata/tls" "${LUMARETH_TSAN_DIR}/testdata/tls" tsan_env "${T_ENV}")
    set_tests_properties(tsan.${name} PROPERTIES LABELS "tsan;${T_LABELS}"
      ENVIRONMENT "${tsan_env};TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
endfunction()

# The test PROGRAM.filters checks that the filters of PROGRAM's tests select
# each of its test cases exactly once, so that no case is left out unseen.
function(lumareth_check_test_filters program)
  get_target_property(filters ${program} LUMARETH_FILTERS)
  add_test(NAME ${program}.filters
    COMMAND ${PYTHON3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_test_filters.py $<TARGET_FILE:${program}> ${filters})
  set_tests_properties(${program}.filters PROPERTIES LABELS unit)
endfunction()

# lumareth_test_suites(VAR src...): the GoogleTest suites the sources define
# (TEST, TEST_F and TEST_P, whose instances are named PREFIX/SUITE). A source
# that defines none is a helper of the program. The sources are read again
# whenever they change.
function(lumareth_test_suites var)
  set(suites)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} lines REGEX "^[ \t]*TEST(_F|_P)?\\(")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*TEST(_F|_P)?\\([ \t]*([A-Za-z0-9_]+).*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "no test suite in ${ARGN}")
  endif()
  set(${var} ${suites} PARENT_SCOPE)
endfunction()

# lumareth_benchmark(NAME SOURCES src... LIBS lib...): a Google Benchmark program, built by `make bench`.
function(lumareth_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR LUMARETH_SANITIZE)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${name})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(lumareth_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(e ${entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${e} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${e}/CMakeLists.txt)
      add_subdirectory(${e})
    endif()
  endforeach()
endfunction()

# The formatting check, part of every test run.
find_program(CLANG_FORMAT_EXECUTABLE clang-format REQUIRED)
add_test(NAME format
  COMMAND ${CMAKE_COMMAND} -DCLANG_FORMAT=${CLANG_FORMAT_EXECUTABLE} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/CheckFormat.cmake)
set_tests_properties(format PROPERTIES LABELS lint)
