# Read by cpack after its configuration: the package's version is the one the
# last build worked out (version/version.cmake), without the leading "v".
if(NOT EXISTS "${CPACK_WUKD_PACKAGE_INFO}")
  message(FATAL_ERROR "${CPACK_WUKD_PACKAGE_INFO} is missing: build first")
endif()
include("${CPACK_WUKD_PACKAGE_INFO}")
string(REGEX REPLACE "^v" "" CPACK_PACKAGE_VERSION "${WUKD_BUILD_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
