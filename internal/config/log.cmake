# Logging set-up of the daemon (start-up step after the daemon configuration).
add_library(wukd_logsetup STATIC ${CMAKE_CURRENT_SOURCE_DIR}/wukd/log.cc)
target_link_libraries(wukd_logsetup PUBLIC log base)
wukd_test(wukd_logsetup_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wukd/log_test.cc
  LIBS wukd_logsetup)
