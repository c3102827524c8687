# The file digest helper of the upload manager.
add_library(wukd_file STATIC ${CMAKE_CURRENT_LIST_DIR}/file.cc ${CMAKE_CURRENT_LIST_DIR}/read_ahead.cc)
target_link_libraries(wukd_file PUBLIC base log PRIVATE OpenSSL::Crypto)

wukd_test(wukd_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cc LIBS wukd_file)
wukd_test(wukd_read_ahead_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_ahead_test.cc LIBS wukd_file)
