# The one duplicate symbol of a static MinGW link, and nothing else.
#
# In C++23 std::type_info::operator== is constexpr, so every object file that
# compares type_info objects (std::function, exceptions, std::any...) and is
# compiled without inlining it carries an inline copy, in a section the
# linker may discard as a duplicate. This MinGW libstdc++ also defines it out
# of line in libstdc++.a(tinfo.o), as an ordinary symbol, and a static link
# that pulls in tinfo.o then fails with "multiple definition of
# std::type_info::operator==" (GCC bug 110572, fixed after GCC 12). Both
# definitions come from the same <typeinfo> and compare the names, so either
# may win.
#
# Every executable therefore links a copy of tinfo.o in which that one
# symbol is weak: an object's inline copy wins over it, it serves where no
# object carries one (an optimised build inlines every call), and
# libstdc++.a's own tinfo.o, whose symbols the copy all defines, is never
# pulled in. Any other symbol defined twice still fails the link. Both halves
# are tried here, at configure time: a program comparing type_info objects
# unoptimised must link, and one that defines a function in two sources must
# not.
set(QEV_TYPE_INFO_DIR ${CMAKE_BINARY_DIR}/mingw-type-info)
set(QEV_TYPE_INFO_OBJECT ${QEV_TYPE_INFO_DIR}/tinfo-weak-equality.o)
set(qev_type_info_equality _ZNKSt9type_infoeqERKS_)
file(MAKE_DIRECTORY ${QEV_TYPE_INFO_DIR})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
  OUTPUT_VARIABLE qev_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_AR} x ${qev_libstdcxx} tinfo.o
  WORKING_DIRECTORY ${QEV_TYPE_INFO_DIR} RESULT_VARIABLE qev_rc)
if(NOT qev_rc EQUAL 0)
  message(FATAL_ERROR "cannot take tinfo.o out of ${qev_libstdcxx}")
endif()
execute_process(COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=${qev_type_info_equality}
  ${QEV_TYPE_INFO_DIR}/tinfo.o ${QEV_TYPE_INFO_OBJECT} RESULT_VARIABLE qev_rc)
if(NOT qev_rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not weaken ${qev_type_info_equality} in tinfo.o")
endif()

file(WRITE ${QEV_TYPE_INFO_DIR}/compares.cpp [=[
#include <functional>
#include <stdexcept>
#include <typeinfo>
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
bool same(const std::type_info& a, const std::type_info& b) { return a == b; }
int main(int argc, char**) {
  std::function<int()> one = [] { return 1; };
  Derived derived;
  const Base& base = derived;
  try {
    throw std::runtime_error("caught");
  } catch (const std::exception&) {
  }
  return same(typeid(base), typeid(Derived)) && one() == argc ? 0 : 1;
}
]=])
file(WRITE ${QEV_TYPE_INFO_DIR}/defined_twice.cpp "int defined_twice() { return 1; }\n")
file(WRITE ${QEV_TYPE_INFO_DIR}/defined_twice_main.cpp
  "int defined_twice() { return 2; }\nint main() { return defined_twice(); }\n")
try_compile(qev_type_info_links ${QEV_TYPE_INFO_DIR}/links
  SOURCES ${QEV_TYPE_INFO_DIR}/compares.cpp
  COMPILE_DEFINITIONS -O0
  LINK_OPTIONS ${QEV_TYPE_INFO_OBJECT}
  CXX_STANDARD 23
  OUTPUT_VARIABLE qev_output)
if(NOT qev_type_info_links)
  message(FATAL_ERROR "A program comparing type_info objects does not link with "
    "${QEV_TYPE_INFO_OBJECT}:\n${qev_output}")
endif()
try_compile(qev_duplicate_links ${QEV_TYPE_INFO_DIR}/duplicate
  SOURCES ${QEV_TYPE_INFO_DIR}/defined_twice.cpp ${QEV_TYPE_INFO_DIR}/defined_twice_main.cpp
  LINK_OPTIONS ${QEV_TYPE_INFO_OBJECT}
  CXX_STANDARD 23
  OUTPUT_VARIABLE qev_output)
if(qev_duplicate_links OR NOT qev_output MATCHES "multiple definition of `defined_twice\\(\\)'")
  message(FATAL_ERROR "A function defined in two sources did not fail the Windows link; "
    "the link flags hide duplicate symbols:\n${qev_output}")
endif()
add_link_options(${QEV_TYPE_INFO_OBJECT})
