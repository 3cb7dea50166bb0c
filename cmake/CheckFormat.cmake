# Run as a test: every C++ source of ours must be as clang-format (with the
# repository's .clang-format) leaves it.
#   cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P CheckFormat.cmake
set(sources)
foreach(dir common asyncrt relaykit speech shell tests bench)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h)
  list(APPEND sources ${found})
endforeach()
list(SORT sources)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Some sources are not formatted: run clang-format -i on the files named above.")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources are formatted")
