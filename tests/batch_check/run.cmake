# Tries cmake/check-batched-sources.cmake on the sources of this folder:
#   cmake -DCHECK=path/to/check-batched-sources.cmake -DWORK=dir -P run.cmake
set(here ${CMAKE_CURRENT_LIST_DIR})
set(failures "")
# expect(NAME EXPECTED SOURCES...): EXPECTED is "pass", or a pattern the
# check's error must match.
function(expect name expected)
  set(list_file ${WORK}/${name}.txt)
  list(TRANSFORM ARGN PREPEND ${here}/)
  string(REPLACE ";" "\n" text "${ARGN}")
  file(WRITE ${list_file} "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCES=${list_file} -P ${CHECK}
    RESULT_VARIABLE rc ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      set(failures "${failures}${name}: expected to pass, failed with ${error}\n" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0 OR NOT error MATCHES "${expected}")
    set(failures "${failures}${name}: expected a failure matching '${expected}', got ${rc}: ${error}\n"
      PARENT_SCOPE)
  endif()
endfunction()

expect(distinct pass clean.cpp other_clean.cpp)
expect(macro_left_defined "macro_kept.cpp: macro KEPT_MACRO is not #undef'd" clean.cpp macro_kept.cpp)
expect(anonymous_twice "same_local.cpp: shared_helper is local to this source and to .*clean.cpp"
  clean.cpp other_clean.cpp same_local.cpp)
expect(static_twice "same_static.cpp: file_counter is local to this source and to .*clean.cpp"
  clean.cpp same_static.cpp)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
