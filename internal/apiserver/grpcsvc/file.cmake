# The file service handler.
add_library(wukd_grpcsvc_file STATIC ${CMAKE_CURRENT_LIST_DIR}/file.cc)
target_link_libraries(wukd_grpcsvc_file PUBLIC rpc veltora_proto wukd_manager wukd_client wukd_uri log)

wukd_test(grpcsvc_file_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_path_test.cc
  LIBS wukd_grpcsvc_file)
