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

# In C++23 std::type_info::operator== is constexpr, so every object file that
# compares type_info objects (std::function, exceptions, std::any...) carries
# an inline copy of it. This MinGW libstdc++ also defines it out of line in
# libstdc++.a(tinfo.o), in a section the linker does not treat as a
# discardable duplicate, and a static link then fails with "multiple
# definition of std::type_info::operator==" (GCC bug 110572, fixed after
# GCC 12). Both definitions come from the same <typeinfo> and compare the
# mangled names, so either may win. The only alternatives were C++20 (no
# std::expected) or a patched copy of libstdc++.a; the cost of this flag is
# that it would also hide a genuine duplicate symbol in our own code, which
# the native Linux link of the same sources still reports.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--allow-multiple-definition")

# Executables are run under Wine when cross-compiled (ctest, gtest discovery).
find_program(QEV_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QEV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEV_WINE})
endif()
