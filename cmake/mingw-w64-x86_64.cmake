# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix threads).
#
#   cmake --preset windows
#
# Every executable is linked statically against libgcc, libstdc++ and
# winpthread, so each .exe runs alone (under Wine or on Windows) without
# MinGW's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QEV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QEV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide-character Windows API by default, and nothing older than Windows 10.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# A static link meets one known duplicate, std::type_info::operator==, which
# cmake/mingw-type-info.cmake resolves for every executable of the project.

# Executables are run under Wine when cross-compiled (ctest, gtest discovery).
find_program(QEV_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QEV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEV_WINE})
endif()
