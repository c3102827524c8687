# The status page: its files embedded into a generated source at build time,
# and the handler that serves them.
set(statuspage_dir ${CMAKE_CURRENT_LIST_DIR})
set(statuspage_files
  ${statuspage_dir}/index.html ${statuspage_dir}/page.css ${statuspage_dir}/page.js)
set(statuspage_assets_cc ${CMAKE_CURRENT_BINARY_DIR}/statuspage_assets.cc)
# NAME=FILE pairs for embed.cmake: NAME() in assets.h returns FILE's bytes.
string(JOIN "|" statuspage_assets
  "IndexHtml=${statuspage_dir}/index.html"
  "PageCss=${statuspage_dir}/page.css"
  "PageJs=${statuspage_dir}/page.js")
add_custom_command(
  OUTPUT ${statuspage_assets_cc}
  COMMAND ${CMAKE_COMMAND}
          -DOUTPUT=${statuspage_assets_cc}
          -DHEADER=internal/apiserver/statuspage/assets.h
          -DNAMESPACE=wukd::apiserver::statuspage_assets
          "-DASSETS=${statuspage_assets}"
          -P ${statuspage_dir}/embed.cmake
  DEPENDS ${statuspage_files} ${statuspage_dir}/embed.cmake
  COMMENT "Embedding the status page"
  VERBATIM)

add_library(wukd_statuspage STATIC
  ${statuspage_dir}/status_page.cc
  ${statuspage_assets_cc})
target_link_libraries(wukd_statuspage PUBLIC http base PRIVATE OpenSSL::Crypto)

wukd_test(statuspage_test
  SOURCES ${statuspage_dir}/status_page_test.cc
  LIBS wukd_statuspage)
