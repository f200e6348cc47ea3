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
# A batch is one scope, so names local to one source (static functions,
# anonymous namespaces, using-declarations) must be unique across the sources
# of its target. The fuzz preset compiles every source of the library on its
# own (QEV_UNITY=OFF), so a library source that compiles only thanks to what
# another source of its batch included still fails in CI.
option(QEV_UNITY "Compile the sources of each target in batches" ON)
set(QEV_UNITY_BATCH 12 CACHE STRING "Sources per batch when QEV_UNITY is on")

# qev_unity_batches(OUT NAME BASE SOURCES...): OUT is set to the batch files
# written under ${CMAKE_BINARY_DIR}/unity/NAME/, each including up to
# QEV_UNITY_BATCH of SOURCES by their paths relative to BASE (which must be on
# the compiling target's include path); or to SOURCES when QEV_UNITY is off.
function(qev_unity_batches out name base)
  if(NOT QEV_UNITY OR NOT ARGN)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(compiled)
  # The batches only include sources: the one check that would object to
  # that is told so.
  set(batch_head "// NOLINTBEGIN(bugprone-suspicious-include)\n")
  set(batch_text "${batch_head}")
  # As many batches as QEV_UNITY_BATCH asks for, the sources spread evenly
  # over them, so that no batch is left with one or two.
  list(LENGTH ARGN remaining)
  math(EXPR batches "(${remaining} + ${QEV_UNITY_BATCH} - 1) / ${QEV_UNITY_BATCH}")
  math(EXPR per_batch "(${remaining} + ${batches} - 1) / ${batches}")
  set(batch_size 0)
  set(batch_index 0)
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${base} ${source})
    string(APPEND batch_text "#include \"${relative}\"\n")
    math(EXPR batch_size "${batch_size} + 1")
    math(EXPR remaining "${remaining} - 1")
    if(batch_size EQUAL per_batch OR remaining EQUAL 0)
      set(batch_file ${CMAKE_BINARY_DIR}/unity/${name}/batch_${batch_index}.cpp)
      # Rewritten only when its text changes, so a reconfigure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch_file}
        CONTENT "${batch_text}// NOLINTEND(bugprone-suspicious-include)\n")
      list(APPEND compiled ${batch_file})
      set(batch_text "${batch_head}")
      set(batch_size 0)
      math(EXPR batch_index "${batch_index} + 1")
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()
