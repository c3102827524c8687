# The API server: listen name, run loop, handler stack, and the configuration
# and version services.
add_library(wukd_grpcsvc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/grpcsvc/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/grpcsvc/version.cc)
target_link_libraries(wukd_grpcsvc PUBLIC rpc wukd_config wukd_version veltora_proto)

add_library(wukd_apiserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_options.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_only.cc
  ${CMAKE_CURRENT_LIST_DIR}/net.cc
  ${CMAKE_CURRENT_LIST_DIR}/server.cc)
target_link_libraries(wukd_apiserver PUBLIC
  wukd_grpcsvc wukd_grpcsvc_file wukd_grpcsvc_upload wukd_statuspage wukd_config rpc rpcweb http log
  PkgConfig::RE2)

wukd_test(apiserver_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/grpcsvc/config_test.cc
  LIBS wukd_apiserver)
