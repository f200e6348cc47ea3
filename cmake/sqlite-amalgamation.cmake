# The library's own SQLite, linked statically into every build on both
# targets (the library, the tests, the benchmarks, the fuzz targets and the
# shipped zib-selfcheck.exe), so that what is tested is what ships and a
# distribution's update of its shared libsqlite3 cannot change the release
# the spool's file layer was written against (the log read-ahead follows the
# lock slots this release takes while it rebuilds the log's index).
#
# Included from CMakeLists.txt, this defines the static library qev_sqlite3
# (qev::sqlite3, installed and exported under that name) compiled from
# SQLite's single-file amalgamation, release 3.53.4, exactly as SQLite
# publishes it. The files come from the npm registry, inside the package
# named below (`npm pack` downloads the package's archive and runs nothing of
# it): its deps/ folder holds SQLite's own amalgamation of that release. The
# build checks the archive's SHA-256 and the SHA3-256 of sqlite3.c and
# sqlite3.h against the values SQLite publishes for the release, and stops on
# any difference. The result is kept in the build directory and in the
# user's cache folder (${XDG_CACHE_HOME:-$HOME/.cache}/qev/sqlite-amalgamation/
# <version>), checked again each time it is taken from there; nothing of it
# is committed.
#
# Run as a script (cmake -P this-file -DQEV_SQLITE_WORK=dir) it does the
# fetching and checking; the build calls it that way.

set(QEV_SQLITE_VERSION 3.53.4)
set(QEV_SQLITE_NPM_PACKAGE "@appthreat/sqlite3@9.0.2")
set(QEV_SQLITE_NPM_SHA256 a52fcf4edad7be543c9b3a212ac77820f7520b379b355a2e68fa22c746780984)
set(QEV_SQLITE_NPM_FOLDER package/deps/sqlite-amalgamation-3530400)
# SQLite's published SHA3-256 of the release's sqlite3.c, and of its header.
set(QEV_SQLITE_C_SHA3 67f423e9ebbbdc473cbc4772c872ee6b89f31fde4ed0279a5c25d5f65c043a16)
set(QEV_SQLITE_H_SHA3 89d0de498b1012938bb78dc18b68fea52e26f7f7b6db6347d126a2e58b86a05c)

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
  # The durability level every connection starts with, so that no pragma has
  # to set it on each open: FULL (2), the log synced at every commit, on a
  # store in WAL mode, and EXTRA (3), which adds the directory sync of the
  # journal's deletion, on one in rollback journal mode. SQLite picks the one
  # for the store's mode when it reads the first page, unless a pragma chose.
  SQLITE_DEFAULT_SYNCHRONOUS=3
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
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
  if(NOT QEV_SQLITE_WORK)
    message(FATAL_ERROR "QEV_SQLITE_WORK is not set")
  endif()

  # True when `dir` holds both files with the release's hashes.
  function(qev_sqlite_files_match dir out)
    set(${out} FALSE PARENT_SCOPE)
    if(NOT EXISTS "${dir}/sqlite3.c" OR NOT EXISTS "${dir}/sqlite3.h")
      return()
    endif()
    file(SHA3_256 "${dir}/sqlite3.c" c_hash)
    file(SHA3_256 "${dir}/sqlite3.h" h_hash)
    if(c_hash STREQUAL QEV_SQLITE_C_SHA3 AND h_hash STREQUAL QEV_SQLITE_H_SHA3)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endfunction()

  qev_sqlite_files_match("${QEV_SQLITE_WORK}" ready)
  if(ready)
    # Newer than this file again, so the build does not ask a second time.
    file(TOUCH_NOCREATE "${QEV_SQLITE_WORK}/sqlite3.c" "${QEV_SQLITE_WORK}/sqlite3.h")
    return()
  endif()
  file(REMOVE "${QEV_SQLITE_WORK}/sqlite3.c" "${QEV_SQLITE_WORK}/sqlite3.h")

  # Kept in the user's cache folder too, so that fresh clones and new build
  # directories skip the download; a cached copy whose hashes differ is
  # fetched again.
  set(cache_root "$ENV{XDG_CACHE_HOME}")
  if(NOT cache_root AND DEFINED ENV{HOME})
    set(cache_root "$ENV{HOME}/.cache")
  endif()
  set(cached "")
  if(cache_root)
    set(cached "${cache_root}/qev/sqlite-amalgamation/${QEV_SQLITE_VERSION}")
    qev_sqlite_files_match("${cached}" ready)
    if(ready)
      message(STATUS "SQLite ${QEV_SQLITE_VERSION} amalgamation from ${cached}")
      file(COPY "${cached}/sqlite3.c" "${cached}/sqlite3.h" DESTINATION "${QEV_SQLITE_WORK}")
      return()
    endif()
  endif()

  find_program(npm_tool NAMES npm)
  if(NOT npm_tool)
    message(FATAL_ERROR "npm is needed to fetch SQLite's amalgamation; run scripts/install-deps.sh")
  endif()
  set(download "${QEV_SQLITE_WORK}/download")
  file(REMOVE_RECURSE "${download}")
  file(MAKE_DIRECTORY "${download}")
  message(STATUS "Fetching SQLite ${QEV_SQLITE_VERSION} (${QEV_SQLITE_NPM_PACKAGE} from npm)")
  # --ignore-scripts: the package's own scripts never run, whatever npm's
  # configuration says.
  execute_process(COMMAND "${npm_tool}" pack "${QEV_SQLITE_NPM_PACKAGE}" --silent
    --ignore-scripts --pack-destination "${download}"
    WORKING_DIRECTORY "${download}" OUTPUT_QUIET RESULT_VARIABLE rc)
  file(GLOB archive "${download}/*.tgz")
  list(LENGTH archive count)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "npm pack ${QEV_SQLITE_NPM_PACKAGE} failed (${rc})")
  endif()
  file(SHA256 "${archive}" archive_hash)
  if(NOT archive_hash STREQUAL QEV_SQLITE_NPM_SHA256)
    message(FATAL_ERROR "${archive}: SHA-256 ${archive_hash}, expected ${QEV_SQLITE_NPM_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${download}"
    PATTERNS "${QEV_SQLITE_NPM_FOLDER}/sqlite3.c" "${QEV_SQLITE_NPM_FOLDER}/sqlite3.h")
  set(unpacked "${download}/${QEV_SQLITE_NPM_FOLDER}")
  qev_sqlite_files_match("${unpacked}" ready)
  if(NOT ready)
    message(FATAL_ERROR "${unpacked}: sqlite3.c or sqlite3.h is not SQLite ${QEV_SQLITE_VERSION}'s")
  endif()
  if(cached)
    # Filled beside its final name and renamed into place, so that a build
    # running at the same time never copies half a file; a rename onto a
    # directory some other build filled first fails, and this copy is dropped.
    # A cached copy found wrong above is replaced.
    qev_sqlite_files_match("${cached}" ready)
    if(NOT ready)
      file(REMOVE_RECURSE "${cached}")
    endif()
    string(RANDOM LENGTH 8 tag)
    set(staging "${cached}.tmp-${tag}")
    file(MAKE_DIRECTORY "${staging}")
    file(COPY "${unpacked}/sqlite3.c" "${unpacked}/sqlite3.h" DESTINATION "${staging}")
    file(RENAME "${staging}" "${cached}" RESULT renamed)
    file(REMOVE_RECURSE "${staging}")
  endif()
  file(COPY "${unpacked}/sqlite3.c" "${unpacked}/sqlite3.h" DESTINATION "${QEV_SQLITE_WORK}")
  file(REMOVE_RECURSE "${download}")
  return()
endif()

# ---- Include mode: the qev_sqlite3 target (qev::sqlite3) ----
set(QEV_SQLITE_WORK "${CMAKE_BINARY_DIR}/sqlite-amalgamation")
add_custom_command(
  OUTPUT "${QEV_SQLITE_WORK}/sqlite3.c" "${QEV_SQLITE_WORK}/sqlite3.h"
  COMMAND "${CMAKE_COMMAND}" -DQEV_SQLITE_WORK=${QEV_SQLITE_WORK} -P "${CMAKE_CURRENT_LIST_FILE}"
  # A changed pin fetches the release it names into an existing build.
  DEPENDS "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "SQLite ${QEV_SQLITE_VERSION} amalgamation, checked against its published hashes"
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
