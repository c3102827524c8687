# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): mends
# the debug package wukd-dbgsym_*.ddeb the way Debian's own are made. CPack
# (3.25) writes its md5sums with the absolute paths of its staging tree, so
# `dpkg --verify` and lintian find none of its files; its .debug files are
# executable; and it has no copyright or changelog. The package is unpacked,
# given md5sums of its own paths, 0644 .debug files and
# /usr/share/doc/wukd-dbgsym as a link to wukd's documentation (it depends on
# wukd of the same version), and packed again.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${CPACK_WUKD_DPKG_DEB}" -R "${file}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT debug_files)
  set(sums "")
  foreach(f IN LISTS debug_files)
    file(CHMOD "${tree}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK wukd "${tree}/usr/share/doc/wukd-dbgsym" SYMBOLIC)

  file(REMOVE "${file}")
  execute_process(COMMAND "${CPACK_WUKD_DPKG_DEB}" --root-owner-group --build "${tree}" "${file}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
