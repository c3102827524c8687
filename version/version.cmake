# Works out the build's identity and writes it for the compiler, the tests and
# the package. Run by the build (cmake -P) on every build, so a new commit or
# an edit shows at once; each output is rewritten only when its text changes,
# so an unchanged identity rebuilds nothing.
#
# Input variables (-D):
#   SOURCE_DIR   the source tree, holding VERSION
#   OUT_DIR      where the outputs go
#   TEMPLATE     build_info.h.in
#   GIT          the git program, or empty
#   VERSION_OVERRIDE, BUILD_DATE_OVERRIDE, COMMIT_OVERRIDE, TAG_OVERRIDE,
#   TREE_STATE_OVERRIDE   values the build was given (-DWUKD_VERSION=... and
#                the others); a non-empty one replaces what is worked out.
#
# What is worked out, from VERSION (X.Y.Z) and git:
#   version     vX.Y.Z+gitN.HASH, N the commits since VERSION last changed,
#               HASH the commit's first 12 hex digits, ".dirty" added when a
#               tracked file differs from the commit. Untracked files do not
#               count. vX.Y.Z alone outside a git checkout.
#   buildDate   the commit's time in UTC (SOURCE_DATE_EPOCH when set), so two
#               builds of one commit agree; 1970-01-01T00:00:00Z without git.
#   gitCommit   the full hash; gitTag the tag naming the commit, if any;
#   gitTreeState "clean" or "dirty" (empty without git).
#
# Outputs in OUT_DIR: build_info.h (C strings), version.txt (the version text
# on one line), package.cmake (the values as CMake variables, for CPack).

file(STRINGS "${SOURCE_DIR}/VERSION" base LIMIT_COUNT 1)
string(STRIP "${base}" base)
if(NOT base MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "${SOURCE_DIR}/VERSION holds \"${base}\", not X.Y.Z")
endif()

function(git_out out)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" --no-optional-locks ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(version "v${base}")
set(build_date "1970-01-01T00:00:00Z")
set(commit "")
set(tag "")
set(tree_state "")
set(count "")
set(epoch "")

# Only the tree's own repository counts: a source tree unpacked inside some
# other checkout must not take that checkout's history.
set(toplevel "")
if(GIT)
  git_out(toplevel rev-parse --show-toplevel)
endif()
if(toplevel)
  file(REAL_PATH "${toplevel}" toplevel)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
endif()
if(toplevel AND toplevel STREQUAL source_real)
  git_out(commit rev-parse --verify -q HEAD)
endif()

if(commit)
  git_out(shallow rev-parse --is-shallow-repository)
  if(shallow STREQUAL "true")
    message(WARNING "A shallow clone: the count of commits since VERSION changed may be "
                    "short. `git fetch --unshallow` gives the full count.")
  endif()
  git_out(since log -1 --format=%H -- VERSION)
  if(since)
    git_out(count rev-list --count "${since}..HEAD")
  else()
    # VERSION is not committed yet: every commit counts.
    git_out(count rev-list --count HEAD)
  endif()
  # A fixed length, never `--short`: git lengthens that where a clone holds
  # more objects, and two clones of one commit would disagree.
  string(SUBSTRING "${commit}" 0 12 hash)
  git_out(changes status --porcelain --untracked-files=no)
  if(changes)
    set(tree_state "dirty")
  else()
    set(tree_state "clean")
  endif()
  set(version "v${base}+git${count}.${hash}")
  if(tree_state STREQUAL "dirty")
    string(APPEND version ".dirty")
  endif()
  git_out(tag describe --tags --exact-match HEAD)
  git_out(epoch show -s --format=%ct HEAD)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(epoch "")
endif()

foreach(pair IN ITEMS version:VERSION build_date:BUILD_DATE commit:COMMIT tag:TAG
                      tree_state:TREE_STATE)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 var)
  list(GET pair 1 name)
  if(NOT "${${name}_OVERRIDE}" STREQUAL "")
    set(${var} "${${name}_OVERRIDE}")
  endif()
endforeach()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
c_string(WUKD_VERSION_LITERAL "${version}")
c_string(WUKD_BUILD_DATE_LITERAL "${build_date}")
c_string(WUKD_GIT_COMMIT_LITERAL "${commit}")
c_string(WUKD_GIT_TAG_LITERAL "${tag}")
c_string(WUKD_GIT_TREE_STATE_LITERAL "${tree_state}")

# Writes text to a file unless the file already holds exactly that text.
function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}")
configure_file("${TEMPLATE}" "${OUT_DIR}/build_info.h" @ONLY)
write_if_changed("${OUT_DIR}/version.txt" "${version}\n")
# [==[ ]==] keeps any text (the values come from the tree and the command line).
write_if_changed("${OUT_DIR}/package.cmake"
"set(WUKD_BUILD_VERSION [==[${version}]==])
set(WUKD_BUILD_BASE_VERSION [==[${base}]==])
set(WUKD_BUILD_COMMIT [==[${commit}]==])
set(WUKD_BUILD_COMMIT_COUNT [==[${count}]==])
set(WUKD_BUILD_TREE_STATE [==[${tree_state}]==])
set(WUKD_BUILD_EPOCH [==[${epoch}]==])
")
