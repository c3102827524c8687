# libFuzzer targets, built only by the `fuzz` preset (clang, WUKD_FUZZ=ON).
#
# Every library of the tree is compiled with coverage feedback and the
# sanitizers; each target links the library targets it exercises, so a source
# that moves between files never breaks a target. Each target is also a CTest
# test (label `fuzz`) that fuzzes from its seed corpus in the tree for
# FUZZ_SECONDS (default 30; tools/fuzz/run-target.sh), growing a corpus under
# build/fuzz/corpus/NAME and leaving a crash as build/fuzz/artifacts/NAME/crash-*.
#
#   wukd_fuzz(s3_xml_fuzz SOURCES fuzz/xml_fuzz.cc LIBS s3 SEEDS fuzz/seeds
#             MAX_LEN 4096)
#
# Without WUKD_FUZZ the function does nothing.

option(WUKD_FUZZ "Build the libFuzzer targets (clang only)" OFF)

add_custom_target(fuzz_targets)

if(WUKD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WUKD_FUZZ needs clang (libFuzzer); use the `fuzz` preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)

  # clang 14 cannot use libstdc++ 12's <expected>: a small stand-in takes its
  # place when the standard library's does not compile.
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#include <expected>
    std::expected<int, int> e{1};
    int main() { return *e - 1; }" WUKD_HAS_STD_EXPECTED)
  if(NOT WUKD_HAS_STD_EXPECTED)
    add_compile_options(
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/expected_compat.h>")
  endif()
  enable_testing()
endif()

function(wukd_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT WUKD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})

  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz/run-target.sh $<TARGET_FILE:${name}>
            ${CMAKE_BINARY_DIR}/corpus/${name} ${CMAKE_BINARY_DIR}/artifacts/${name}
            ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS} ${F_MAX_LEN})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz)
endfunction()
