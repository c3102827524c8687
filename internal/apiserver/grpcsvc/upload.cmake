# The upload service handler (upload list and cancel).
add_library(wukd_grpcsvc_upload STATIC ${CMAKE_CURRENT_LIST_DIR}/upload.cc)
target_link_libraries(wukd_grpcsvc_upload PUBLIC rpc veltora_proto wukd_manager
  wukd_grpcsvc_file log)
