# Storage URI parsing ("storage://bucket/key").
add_library(wukd_uri STATIC ${CMAKE_CURRENT_LIST_DIR}/uri.cc)
target_link_libraries(wukd_uri PUBLIC base PkgConfig::RE2)

wukd_test(wukd_uri_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri_test.cc LIBS wukd_uri)
