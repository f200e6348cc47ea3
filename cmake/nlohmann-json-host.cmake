# nlohmann/json for a cross build. The library is headers only and the same
# for every target, so the build machine's copy serves; but its package puts
# the build machine's whole include directory (/usr/include) on the include
# path, where the target's C library headers would be shadowed by the host's.
# Expose only the nlohmann/ folder, through a directory of its own.
find_path(QEV_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp
  PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QEV_NLOHMANN_SHIM ${CMAKE_BINARY_DIR}/nlohmann-json-include)
file(MAKE_DIRECTORY ${QEV_NLOHMANN_SHIM})
file(CREATE_LINK ${QEV_NLOHMANN_INCLUDE_DIR}/nlohmann ${QEV_NLOHMANN_SHIM}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QEV_NLOHMANN_SHIM})
