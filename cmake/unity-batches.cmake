# Sources compiled a few at a time as one translation unit ("batches").
#
# Most of a translation unit's compile time here goes to the headers every
# source includes (the standard library, nlohmann/json, GoogleTest) and to the
# templates they instantiate, the same in every source; clang-tidy likewise
# spends most of its time matching its checks against those headers. A batch
# pays for them once per batch instead of once per source.
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose
# batches name every source by its absolute path: these include each source
# by its path below a directory on the target's include path, so their text
# and the paths compiled into them (__FILE__, std::source_location) are the
# same in every clone and the compiler cache serves them to any clone.
#
# A batch is one scope: a macro, a name in an anonymous namespace or a static
# function of one source is seen by the sources after it. So that a batch
# can hide nothing, every batched source is checked, as part of the build,
# by cmake/check-batched-sources.cmake: a macro it defines is #undef'd before
# its end, and a name it keeps to itself (anonymous namespace, static) is
# defined by no other source of its target. A source that compiles only
# thanks to what another source of its batch included is found by
# scripts/compile-alone.sh, which CI runs: it compiles every source of every
# target on its own, syntax only.
#
# Each source goes into the batch that a hash of its path picks, out of a
# number of batches fixed per target (QEV_UNITY_BATCHES below): a source
# added to a target joins one batch, and every other batch keeps its sources.
option(QEV_UNITY "Compile the sources of each target in batches" ON)
# Batches per target, chosen for about a dozen sources each; a target not
# listed is one batch.
set(QEV_UNITY_BATCHES qev_platform=2 qev_platform_faulty=2 qev_modules=3 qev_harness=2
  qev_cases=2 qev_tests=4)
set(QEV_UNITY_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check-batched-sources.cmake)

# qev_unity_batches(OUT NAME BASE SOURCES...): OUT is set to the batch files
# written under ${CMAKE_BINARY_DIR}/unity/NAME/, each including its share of
# SOURCES by their paths relative to BASE (which must be on the compiling
# target's include path), and to the stamp of the check of SOURCES, which
# the target builds as well; or to SOURCES when QEV_UNITY is off.
function(qev_unity_batches out name base)
  if(NOT QEV_UNITY OR NOT ARGN)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches 1)
  foreach(entry ${QEV_UNITY_BATCHES})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(batches ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # The batches only include sources: the one check that would object to
  # that is told so.
  set(batch_head "// NOLINTBEGIN(bugprone-suspicious-include)\n")
  foreach(index RANGE 1 ${batches})
    set(batch_text_${index} "${batch_head}")
  endforeach()
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${base} ${source})
    string(MD5 hash "${relative}")
    string(SUBSTRING "${hash}" 0 8 hash)
    math(EXPR index "0x${hash} % ${batches} + 1")
    string(APPEND batch_text_${index} "#include \"${relative}\"\n")
  endforeach()
  set(compiled)
  foreach(index RANGE 1 ${batches})
    if(NOT batch_text_${index} STREQUAL batch_head)
      math(EXPR number "${index} - 1")
      set(batch_file ${CMAKE_BINARY_DIR}/unity/${name}/batch_${number}.cpp)
      # Rewritten only when its text changes, so a reconfigure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch_file}
        CONTENT "${batch_text_${index}}// NOLINTEND(bugprone-suspicious-include)\n")
      list(APPEND compiled ${batch_file})
    endif()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/unity/${name}/sources.txt)
  string(REPLACE ";" "\n" sources_text "${ARGN}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${sources_text}\n")
  set(stamp ${CMAKE_BINARY_DIR}/unity/${name}/checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCES=${list_file} -DSTAMP=${stamp} -P ${QEV_UNITY_CHECK_SCRIPT}
    DEPENDS ${ARGN} ${list_file} ${QEV_UNITY_CHECK_SCRIPT}
    COMMENT "Checking that the sources of ${name} keep their macros and local names to themselves"
    VERBATIM)
  set(${out} ${compiled} ${stamp} PARENT_SCOPE)
endfunction()
