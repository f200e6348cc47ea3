# The library's own SQLite, linked statically into every build on both
# targets (the library, the tests, the benchmarks, the fuzz targets and the
# shipped zib-selfcheck.exe), so that what is tested is what ships and a
# distribution's update of its shared libsqlite3 cannot change the release
# the spool's file layer was written against (the log read-ahead follows the
# lock slots this release takes while it rebuilds the log's index).
#
# Included from CMakeLists.txt, this defines the static library qev_sqlite3
# (qev::sqlite3, installed and exported under that name) compiled from the
# single-file amalgamation. The amalgamation is generated from Debian's own
# sqlite3 source package (`apt-get source`, then the tree's `configure` and
# `make sqlite3.c`, which needs tclsh; scripts/install-deps.sh installs what
# that needs and adds the deb-src entries). The result is kept in the build
# directory and in the user's cache folder
# (${XDG_CACHE_HOME:-$HOME/.cache}/qev/sqlite-amalgamation/<version>); nothing
# of it is committed.
#
# Run as a script (cmake -P this-file -DQEV_SQLITE_WORK=dir) it does the
# fetching and generation; the build calls it that way.

# The compile-time options, chosen for how the library uses SQLite: one new
# connection per operation, a fixed handful of statements, no extension.
# Each one is recorded in the built program (sqlite3_compileoption_used), and
# a test checks that the program holds exactly these.
set(QEV_SQLITE_OPTIONS
  # Connections may be used from any thread (the spool opens its own with
  # SQLITE_OPEN_NOMUTEX; a consumer linking qev::sqlite3 gets the safe default).
  SQLITE_THREADSAFE=1
  # No global memory statistics: their mutex is taken at every allocation
  # (about 45 K instructions per operation) and nothing reads them.
  SQLITE_DEFAULT_MEMSTATUS=0
  # Double-quoted text is an identifier, never a string literal: a misspelt
  # column name fails instead of silently comparing with a string.
  SQLITE_DQS=0
  # Interfaces the library does not call, each a test or a branch less on
  # every statement or connection.
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_OMIT_SHARED_CACHE
  # No code is ever loaded into the process from a file named in SQL.
  SQLITE_OMIT_LOAD_EXTENSION
  # Short-lived scratch space on the stack instead of the heap.
  SQLITE_USE_ALLOCA
  # LIKE never matches a BLOB (Debian's option, the recommended one).
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  # sqlite3_table_column_metadata(), which the store's schema check uses.
  SQLITE_ENABLE_COLUMN_METADATA
  # Deleted content is overwritten with zeros, so a drained or purged
  # message's text does not linger in free pages (as with Debian's build).
  SQLITE_SECURE_DELETE
  # A statement re-prepared after a peer changed the schema is retried as
  # often as with Debian's build.
  SQLITE_MAX_SCHEMA_RETRY=25
  # isnan() from the C library, as configure finds it on both targets
  # (recorded by SQLite, unlike the features below).
  HAVE_ISNAN)

# What each target's `configure` would detect and the amalgamation, compiled
# directly, does not: SQLite does not record these, so they are checked by
# their effects (sqlite3_sleep's answer) and by the system calls measured.
if(WIN32)
  set(QEV_SQLITE_PLATFORM
    # Windows' own layer already sleeps in milliseconds, reads and writes at
    # an offset and syncs with FlushFileBuffers; only the time functions are
    # left: the re-entrant localtime_s of the C runtime.
    HAVE_LOCALTIME_S=1)
else()
  set(QEV_SQLITE_PLATFORM
    # Busy waits sleep in microseconds; without it every sleep, and so every
    # retry of a busy store, lasts whole seconds.
    HAVE_USLEEP=1
    # Positioned reads and writes: one system call instead of lseek + read.
    HAVE_PREAD=1
    HAVE_PWRITE=1
    # A commit syncs the data without the file's times (fsync otherwise).
    HAVE_FDATASYNC=1
    # Re-entrant time conversions, safe beside other threads.
    HAVE_LOCALTIME_R=1
    HAVE_GMTIME_R=1
    # An allocation's size from the allocator instead of a header of 8 bytes.
    HAVE_MALLOC_H=1
    HAVE_MALLOC_USABLE_SIZE=1
    # The C library's strchrnul and posix_fallocate.
    HAVE_STRCHRNUL=1
    HAVE_POSIX_FALLOCATE=1)
endif()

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
  # the Debian version of the source package `apt-get source` fetches, so that
  # fresh clones and new build directories skip the fetch and the generation.
  # Where apt knows no source package (no deb-src entries), the version of
  # the installed libsqlite3-0 stands in, so that a cached copy still serves.
  set(cache_root "$ENV{XDG_CACHE_HOME}")
  if(NOT cache_root AND DEFINED ENV{HOME})
    set(cache_root "$ENV{HOME}/.cache")
  endif()
  set(cached "")
  set(version "")
  execute_process(COMMAND apt-get source --print-uris -qq sqlite3
    OUTPUT_VARIABLE uris RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND uris MATCHES " sqlite3_([^ ]+)\\.dsc ")
    set(version "${CMAKE_MATCH_1}")
  else()
    execute_process(COMMAND dpkg-query -W -f=${version_field} libsqlite3-0
      OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(cache_root AND version MATCHES "^[0-9A-Za-z.+~:-]+$")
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
    message(FATAL_ERROR "apt-get source sqlite3 failed (${rc}); run scripts/install-deps.sh "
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

# ---- Include mode: the qev_sqlite3 target (qev::sqlite3) ----
set(QEV_SQLITE_WORK "${CMAKE_BINARY_DIR}/sqlite-amalgamation")
add_custom_command(
  OUTPUT "${QEV_SQLITE_WORK}/sqlite3.c" "${QEV_SQLITE_WORK}/sqlite3.h"
  COMMAND "${CMAKE_COMMAND}" -DQEV_SQLITE_WORK=${QEV_SQLITE_WORK} -P "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "SQLite amalgamation from Debian's sqlite3 source package"
  VERBATIM)
add_library(qev_sqlite3 STATIC "${QEV_SQLITE_WORK}/sqlite3.c")
# Installed as include/qev/sqlite3/sqlite3.h, apart from any system
# sqlite3.h, and found as <sqlite3.h> through qev::sqlite3.
target_include_directories(qev_sqlite3 SYSTEM PUBLIC
  $<BUILD_INTERFACE:${QEV_SQLITE_WORK}>
  $<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${CMAKE_INSTALL_INCLUDEDIR}/qev/sqlite3>)
target_compile_definitions(qev_sqlite3 PRIVATE ${QEV_SQLITE_OPTIONS} ${QEV_SQLITE_PLATFORM})
# Optimised whatever the build type: a Debug SQLite slows every spool test.
# SQLite's own warnings are not ours to fix, but a function the options
# above promise and the system does not declare must stop the build.
#
# The flags do not follow the build type either: SQLite is the project's only
# C, and with the build types' C flags emptied its compile command is the
# same in the debug, release and TSan builds of one compiler (and in both
# Windows builds), so the compiler cache compiles it once for all of them
# rather than once per build (a minute or more of processor time each).
# SQLite defines NDEBUG itself unless SQLITE_DEBUG is set, so dropping the
# release build's -DNDEBUG changes nothing; without -g, a debugger still has
# SQLite's function names.
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${config} "")
endforeach()
target_compile_options(qev_sqlite3 PRIVATE -O2 -w -Werror=implicit-function-declaration)
# The sanitizers reach only the C++ code (CMakeLists.txt); of them SQLite
# takes ASan alone, so that the ASan builds check its memory use like the
# rest. UBSan and TSan each halt on something this release does on purpose:
# UBSan's object-size check on balance_nonroot indexing one of two arrays
# picked by a condition, TSan on the unlocked check-then-set of the process
# id in unixOpen (every thread writes the same value). TSan still sees
# SQLite's locking, through the pthread calls it intercepts, as it did when
# SQLite was the system's shared library.
#
# Under ASan it is compiled at -O1, as ASan's documentation advises: every
# load and store is still checked (-O2 would at most merge some away), and
# the file compiles in 29 s of processor time instead of 72 s.
#
# The fuzz preset leaves SQLite uninstrumented (QEV_SQLITE_ASAN=OFF): its
# targets read records and link no SQLite function, and clang takes more
# than a minute over the instrumented file.
option(QEV_SQLITE_ASAN "Instrument SQLite too when QEV_SANITIZE holds address" ON)
if(QEV_SANITIZE MATCHES "address" AND QEV_SQLITE_ASAN)
  target_compile_options(qev_sqlite3 PRIVATE -O1 -fsanitize=address -fno-omit-frame-pointer -g)
endif()
if(NOT WIN32)
  target_link_libraries(qev_sqlite3 PUBLIC Threads::Threads m)
endif()
set_target_properties(qev_sqlite3 PROPERTIES EXPORT_NAME sqlite3)
add_library(qev::sqlite3 ALIAS qev_sqlite3)
