# SQLite for the Windows build, which has no MinGW SQLite package to link.
#
# Included from CMakeLists.txt, this defines SQLite::SQLite3 as a static
# library compiled from the single-file amalgamation. The amalgamation is
# generated from Debian's own sqlite3 source package (`apt-get source`, then
# the tree's `configure` and `make sqlite3.c`, which needs tclsh), so the
# Windows executables run the same SQLite release as the native build. The
# result is kept in the build directory and in the user's cache folder
# (${XDG_CACHE_HOME:-$HOME/.cache}/qev/sqlite-amalgamation/<version>); nothing
# of it is committed.
#
# Run as a script (cmake -P this-file -DQEV_SQLITE_WORK=dir) it does the
# fetching and generation; the build calls it that way.

# The compile-time options of Debian's libsqlite3 that change behaviour the
# spool relies on: serialized threading, URI file names accepted (the store
# layer opens absolute paths so that a relative "file:" name is never read as
# a URI), secure delete, and the schema retry count. Write-ahead logging is
# compiled in by default.
set(QEV_SQLITE_DEFINITIONS
  SQLITE_THREADSAFE=1
  SQLITE_USE_URI=1
  SQLITE_SECURE_DELETE
  SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_MAX_VARIABLE_NUMBER=250000)

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- Script mode: produce ${QEV_SQLITE_WORK}/sqlite3.c and sqlite3.h ----
  set(version_field "\${Version}")
  if(NOT QEV_SQLITE_WORK)
    message(FATAL_ERROR "QEV_SQLITE_WORK is not set")
  endif()
  if(EXISTS "${QEV_SQLITE_WORK}/sqlite3.c" AND EXISTS "${QEV_SQLITE_WORK}/sqlite3.h")
    return()
  endif()
  # A generated amalgamation is also kept in the user's cache folder, under
  # the Debian version of the installed SQLite, so that fresh clones and new
  # build directories skip the fetch and the generation.
  set(cache_root "$ENV{XDG_CACHE_HOME}")
  if(NOT cache_root AND DEFINED ENV{HOME})
    set(cache_root "$ENV{HOME}/.cache")
  endif()
  set(cached "")
  execute_process(COMMAND dpkg-query -W -f=${version_field} libsqlite3-dev
    OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  if(cache_root AND rc EQUAL 0 AND version MATCHES "^[0-9A-Za-z.+~:-]+$")
    string(REPLACE ":" "_" version "${version}")
    set(cached "${cache_root}/qev/sqlite-amalgamation/${version}")
    if(EXISTS "${cached}/sqlite3.c" AND EXISTS "${cached}/sqlite3.h")
      message(STATUS "SQLite amalgamation from ${cached}")
      file(COPY "${cached}/sqlite3.c" "${cached}/sqlite3.h" DESTINATION "${QEV_SQLITE_WORK}")
      return()
    endif()
  endif()
  set(download "${QEV_SQLITE_WORK}/download")
  file(REMOVE_RECURSE "${download}")
  file(MAKE_DIRECTORY "${download}")
  message(STATUS "Fetching Debian's sqlite3 source package")
  execute_process(COMMAND apt-get source -qq sqlite3 WORKING_DIRECTORY "${download}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get source sqlite3 failed (${rc}); run scripts/install-windows-deps.sh "
      "to add the deb-src entries")
  endif()
  file(GLOB tree LIST_DIRECTORIES true "${download}/sqlite3-*")
  list(FILTER tree EXCLUDE REGEX "\\.(dsc|tar\\..*)$")
  list(LENGTH tree count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one unpacked sqlite3 tree, found: ${tree}")
  endif()
  # Out-of-tree build with the host compiler: only generator tools are built.
  set(gen "${QEV_SQLITE_WORK}/gen")
  file(REMOVE_RECURSE "${gen}")
  file(MAKE_DIRECTORY "${gen}")
  message(STATUS "Generating the SQLite amalgamation")
  execute_process(COMMAND "${tree}/configure" --disable-tcl --disable-readline
    WORKING_DIRECTORY "${gen}" OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "SQLite configure failed (${rc})")
  endif()
  execute_process(COMMAND make -s sqlite3.c WORKING_DIRECTORY "${gen}" OUTPUT_QUIET
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make sqlite3.c failed (${rc})")
  endif()
  file(COPY "${gen}/sqlite3.c" "${gen}/sqlite3.h" DESTINATION "${QEV_SQLITE_WORK}")
  if(cached)
    # Filled beside its final name and renamed into place, so that a build
    # running at the same time never copies half a file; a rename onto a
    # directory some other build filled first fails, and this copy is dropped.
    string(RANDOM LENGTH 8 tag)
    set(staging "${cached}.tmp-${tag}")
    file(MAKE_DIRECTORY "${staging}")
    file(COPY "${gen}/sqlite3.c" "${gen}/sqlite3.h" DESTINATION "${staging}")
    file(RENAME "${staging}" "${cached}" RESULT renamed)
    file(REMOVE_RECURSE "${staging}")
  endif()
  file(REMOVE_RECURSE "${gen}" "${download}")
  return()
endif()

# ---- Include mode: the SQLite::SQLite3 target ----
set(QEV_SQLITE_WORK "${CMAKE_BINARY_DIR}/sqlite-amalgamation")
add_custom_command(
  OUTPUT "${QEV_SQLITE_WORK}/sqlite3.c" "${QEV_SQLITE_WORK}/sqlite3.h"
  COMMAND "${CMAKE_COMMAND}" -DQEV_SQLITE_WORK=${QEV_SQLITE_WORK} -P "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "SQLite amalgamation from Debian's sqlite3 source package"
  VERBATIM)
add_library(qev_sqlite3 STATIC "${QEV_SQLITE_WORK}/sqlite3.c")
target_include_directories(qev_sqlite3 SYSTEM PUBLIC "${QEV_SQLITE_WORK}")
target_compile_definitions(qev_sqlite3 PRIVATE ${QEV_SQLITE_DEFINITIONS})
# Optimised whatever the build type: a Debug SQLite slows every spool test.
target_compile_options(qev_sqlite3 PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS qev_sqlite3)
