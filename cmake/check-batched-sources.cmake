# Checks the sources of one target that are compiled in batches
# (cmake/unity-batches.cmake), where each source sees what the sources before
# it in its batch left behind:
#   - every macro a source #defines is #undef'd after its last definition;
#   - a name a source keeps to itself, declared at the top level of an
#     anonymous namespace or as a static at namespace scope, is declared so
#     by no other source of the target, so that no batch can join two of
#     them (a call would otherwise pick the other source's overload).
# Declarations are read from the start of their line, as clang-format lays
# them out (.clang-format: namespaces are not indented).
#
#   cmake -DSOURCES=list-file [-DSTAMP=file] -P check-batched-sources.cmake
#
# SOURCES names one source a line. The stamp is written when all is well.
if(NOT SOURCES)
  message(FATAL_ERROR "SOURCES is not set")
endif()
file(STRINGS "${SOURCES}" sources)

set(identifier "[A-Za-z_][A-Za-z0-9_]*")
set(problems "")

# Names declared at the start of each line of TEXT (one line each) into OUT.
function(declared_names out text)
  set(names "")
  string(REGEX MATCHALL "\n[^\n]*" lines "\n${text}")
  foreach(line ${lines})
    string(SUBSTRING "${line}" 1 -1 line)
    string(REGEX REPLACE "^\\(\\([^)]*\\)\\)[ \t]*" "" line "${line}")
    # Macros used at the top level (TEST, TEST_F...) declare nothing here.
    if(NOT line MATCHES "^[A-Za-z_]" OR line MATCHES "^[A-Z][A-Z0-9_]*[ \t]*\\(" OR line MATCHES
       "^(template|namespace|using namespace|extern|friend|static_assert)[^A-Za-z0-9_]")
      continue()
    endif()
    if(line MATCHES "^(using)[ \t]+(${identifier})[ \t]*=")
      list(APPEND names ${CMAKE_MATCH_2})
      continue()
    endif()
    if(line MATCHES "^(static[ \t]+)?(struct|class|union|enum[ \t]+class|enum[ \t]+struct|enum)[ \t]+(${identifier})")
      list(APPEND names ${CMAKE_MATCH_3})
      continue()
    endif()
    # A function or a variable: the last name before its parameters, its
    # initialiser or its end, once template arguments are set aside.
    set(previous "")
    while(NOT previous STREQUAL line)
      set(previous "${line}")
      string(REGEX REPLACE "<[^<>(){}=]*>" "" line "${line}")
    endwhile()
    string(REGEX REPLACE "[(={].*$" "" line "${line}")
    if(line MATCHES "operator[^A-Za-z0-9_]*$")
      continue()
    endif()
    # A member defined out of line (Class::name) belongs to its class.
    if(line MATCHES "(::)?(${identifier})[ \t]*$" AND NOT CMAKE_MATCH_1)
      list(APPEND names ${CMAKE_MATCH_2})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

foreach(source ${sources})
  file(READ "${source}" text)
  # CMake's lists split at ';' and not inside square brackets: the text is
  # read with neither ("[[nodiscard]]" becomes "((nodiscard))").
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")

  # Macros.
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*define[ \t]+${identifier}" defines "\n${text}")
  foreach(define ${defines})
    string(REGEX REPLACE ".*define[ \t]+" "" macro "${define}")
    string(REGEX MATCH "#[ \t]*define[ \t]+${macro}[^A-Za-z0-9_].*$" after "${text}\n")
    string(REGEX MATCH "\n[ \t]*#[ \t]*undef[ \t]+${macro}[^A-Za-z0-9_]" undone "${after}")
    if(NOT undone)
      string(APPEND problems "${source}: macro ${macro} is not #undef'd at the end of the file, "
        "so it reaches the sources after it in its batch\n")
    endif()
  endforeach()

  # Names kept to the source: the top level of every anonymous namespace
  # (clang-format closes one with "}  // namespace"), and statics at
  # namespace scope.
  set(local_text "")
  string(REGEX MATCHALL "\nnamespace {\n.*\n}  // namespace\n" regions "\n${text}\n")
  string(REPLACE "\nnamespace {\n" ";" regions "${regions}")
  foreach(region ${regions})
    string(FIND "${region}" "\n}  // namespace\n" end)
    if(end GREATER -1)
      string(SUBSTRING "${region}" 0 ${end} region)
      string(APPEND local_text "${region}\n")
    endif()
  endforeach()
  string(REGEX MATCHALL "\nstatic [^\n]*" statics "\n${text}")
  foreach(line ${statics})
    string(SUBSTRING "${line}" 1 -1 line)
    string(REGEX REPLACE "^static[ \t]+(inline[ \t]+|constexpr[ \t]+|const[ \t]+)*" "" line "${line}")
    string(APPEND local_text "${line}\n")
  endforeach()
  declared_names(names "${local_text}")
  # GoogleTest finds a PrintTo beside the type it prints: one a type is the
  # rule, and the types tell them apart.
  list(REMOVE_ITEM names PrintTo)
  foreach(name ${names})
    if(DEFINED owner_${name})
      string(APPEND problems "${source}: ${name} is local to this source and to "
        "${owner_${name}}, which one batch could join; give one of them another name\n")
    else()
      set(owner_${name} "${source}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
