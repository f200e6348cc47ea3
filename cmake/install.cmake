# Install rules: the library (`qev`) with its platform layer, its own SQLite
# and public headers, plus a CMake package so that another project can write
#
#   find_package(qev REQUIRED)
#   target_link_libraries(app PRIVATE qev::qev)
#
# and, to use SQLite itself, the library's copy rather than a second one
# (one SQLite per process; see docs/building.md):
#
#   target_link_libraries(app PRIVATE qev::sqlite3)   # #include <sqlite3.h>
#
# Headers keep their layout below include/qev, so they are included as
# <qev/common/spool.hpp>. The case runner, the registered cases and the
# self-check executable are this repository's own and are not installed.
include(CMakePackageConfigHelpers)

install(TARGETS qev qev_platform qev_sqlite3 EXPORT qevTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# qev::json, the package's component `json`: qev::qev with nlohmann_json, for
# a program that includes a header that speaks JSON (qev/common/handoff.hpp
# and the headers that include it, qev/zib/plugin_session_start.hpp). It is
# exported on its own, so that only a program asking for it needs
# nlohmann_json installed:
#
#   find_package(qev REQUIRED COMPONENTS json)
#   target_link_libraries(app PRIVATE qev::json)
add_library(qev_json INTERFACE)
set_target_properties(qev_json PROPERTIES EXPORT_NAME json)
target_link_libraries(qev_json INTERFACE qev nlohmann_json::nlohmann_json)
install(TARGETS qev_json EXPORT qevJsonTargets)
install(EXPORT qevJsonTargets NAMESPACE qev:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qev)

# Only the public headers: everything below src/qev but the internal/
# folders and the modules' registered cases.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/qev
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "internal" EXCLUDE
  PATTERN "*_cases.hpp" EXCLUDE)

# SQLite's header below include/qev/sqlite3, where it never stands in for a
# system sqlite3.h; qev::sqlite3 puts that folder on the include path.
install(FILES ${QEV_SQLITE_WORK}/sqlite3.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qev/sqlite3)

install(EXPORT qevTargets NAMESPACE qev:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qevConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qevConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qev)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qevConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qevConfig.cmake ${PROJECT_BINARY_DIR}/qevConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qev)
