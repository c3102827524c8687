# Claims of the platform access token.
add_library(wukd_token STATIC ${CMAKE_CURRENT_LIST_DIR}/token.cc)
target_link_libraries(wukd_token PUBLIC base PRIVATE log nlohmann_json::nlohmann_json)
wukd_test(wukd_token_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_test.cc LIBS wukd_token log)

# The token's claims (fuzz preset).
wukd_fuzz(token_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/token_fuzz.cc LIBS wukd_token log
  SEEDS fuzz/seeds)
