# Writes the package's changelog.Debian.gz: packaging/changelog, whose newest
# entry is the release in VERSION, and, when the build's version is another
# (a build from git, or a version given to the build), a first entry for that
# version, dated like the build (the commit's time), so that every version
# the package can carry has its entry.
#
# Input variables (-D): CHANGELOG (packaging/changelog), PACKAGE_INFO (the
# build's package.cmake, see version/version.cmake), REVISION (the Debian
# revision), MAINTAINER, GZIP (the gzip program), OUT.
include("${PACKAGE_INFO}")
string(REGEX REPLACE "^v" "" upstream "${WUKD_BUILD_VERSION}")
set(version "${upstream}-${REVISION}")

file(READ "${CHANGELOG}" text)
if(NOT text MATCHES "^wukd \\(([^)]+)\\)")
  message(FATAL_ERROR "${CHANGELOG}: the first line is not \"wukd (VERSION) ...\"")
endif()
set(newest "${CMAKE_MATCH_1}")
if(NOT newest STREQUAL "${WUKD_BUILD_BASE_VERSION}-${REVISION}")
  message(FATAL_ERROR "${CHANGELOG}: the newest entry is ${newest}, but VERSION holds "
                      "${WUKD_BUILD_BASE_VERSION}: add an entry for "
                      "${WUKD_BUILD_BASE_VERSION}-${REVISION} on top")
endif()

if(NOT version STREQUAL newest)
  if(WUKD_BUILD_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${WUKD_BUILD_EPOCH}")
  endif()
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(WUKD_BUILD_VERSION MATCHES "^v${WUKD_BUILD_BASE_VERSION}\\+git" AND WUKD_BUILD_COMMIT)
    string(CONCAT what "  * A build of commit ${WUKD_BUILD_COMMIT},\n"
                       "    ${WUKD_BUILD_COMMIT_COUNT} commits after ${WUKD_BUILD_BASE_VERSION}")
    if(WUKD_BUILD_TREE_STATE STREQUAL "dirty")
      string(APPEND what ", with changes not committed")
    endif()
    string(APPEND what ".")
  else()
    set(what "  * A build given the version ${WUKD_BUILD_VERSION}.")
  endif()
  string(CONCAT text "wukd (${version}) UNRELEASED; urgency=medium\n\n${what}\n\n"
                     " -- ${MAINTAINER}  ${date}\n\n" "${text}")
endif()

file(WRITE "${OUT}.plain" "${text}")
execute_process(COMMAND "${GZIP}" -9nc "${OUT}.plain" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed")
endif()
file(REMOVE "${OUT}.plain")
