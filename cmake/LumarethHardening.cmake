# Debian's hardening flags for every build that may be packaged: what
# dpkg-buildflags adds with all its hardening features on (stack protector
# strong, _FORTIFY_SOURCE, RELRO with immediate binding; PIE is gcc's default),
# and stack clash protection and control-flow protection (CET), which Debian
# 12's dpkg-buildflags does not give yet (later ones add both to +all). The sanitizer and fuzz builds go without: their runtimes intercept
# the functions that _FORTIFY_SOURCE would swap for checked ones. So does a
# Debug build: _FORTIFY_SOURCE needs optimisation, and says so in a warning.
# scripts/check-package checks the packaged programs with hardening-check, and
# their code for stack clash protection.
option(LUMARETH_HARDEN "Build with Debian's hardening flags" ON)

# lumareth_hardening_flags(VAR KIND): the flags of KIND (CFLAGS, CXXFLAGS,
# CPPFLAGS, LDFLAGS) that hardening=+all adds to those of hardening=-all.
function(lumareth_hardening_flags var kind)
  foreach(features +all -all)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features} ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags_${features} UNIX_COMMAND "${flags}")
  endforeach()
  list(REMOVE_ITEM flags_+all ${flags_-all})
  set(${var} ${flags_+all} PARENT_SCOPE)
endfunction()

string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(LUMARETH_HARDEN AND NOT (LUMARETH_SANITIZE OR LUMARETH_TSAN OR LUMARETH_FUZZ)
   AND NOT build_type MATCHES "^(|DEBUG)$")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  lumareth_hardening_flags(hardening_c CFLAGS)
  lumareth_hardening_flags(hardening_cxx CXXFLAGS)
  lumareth_hardening_flags(hardening_cpp CPPFLAGS)
  lumareth_hardening_flags(hardening_ld LDFLAGS)
  foreach(flag -fstack-clash-protection -fcf-protection)
    if(NOT flag IN_LIST hardening_cxx)
      list(APPEND hardening_c ${flag})
      list(APPEND hardening_cxx ${flag})
    endif()
  endforeach()
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${hardening_c}>" "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxx}>"
                      ${hardening_cpp})
  add_link_options(${hardening_ld})
  message(STATUS "Hardening: ${hardening_cxx} ${hardening_cpp} ${hardening_ld}")
endif()
