# The two configuration stores and the file parser they share.
add_library(wukd_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/proto_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/wukd/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/wukd/settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/wuk/config.cc)
target_link_libraries(wukd_config PUBLIC veltora_proto conf log yaml-cpp nlohmann_json::nlohmann_json)
wukd_test(config_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proto_parser_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/wukd/config_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/wukd/settings_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/wuk/config_test.cc
  LIBS wukd_config)
