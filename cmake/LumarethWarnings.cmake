# Warnings that gcc 12 gives wrongly, left out only where they fire; called
# once every target exists.
#
# A coroutine's frame is a class whose fields are the coroutine's locals. In a
# unity batch every source is included from the batch's file, so gcc takes the
# frames of coroutines there for classes of a header and warns when a local's
# type belongs to an anonymous namespace (-Wsubobject-linkage). Built file by
# file (LUMARETH_UNITY=OFF) these targets warn like all others.
function(lumareth_quiet_false_warnings)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(LUMARETH_UNITY)
    foreach(target
        relaykit_ws        # relay_socket.cpp
        relaykit_host      # relay_client.cpp
        shell_host_start   # host_events_watch.cpp
        shell_remote)      # screen_bridge.cpp
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endforeach()
  endif()
endfunction()
