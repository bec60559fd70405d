# qorv_protobuf_generate(OUT_SOURCES ROOT <dir> PROTOS <paths relative to ROOT>...)
# Runs protoc for C++ into ${CMAKE_BINARY_DIR}/gen, keeping each file's path under ROOT so that
# imports written as "common_protocol/x.proto" resolve the same way for us and for protoc.
set(QORV_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(qorv_protobuf_generate out_sources)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS" ${ARGN})
  set(sources)
  foreach(rel IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${QORV_PROTO_GEN_DIR}/${stem}.pb.cc)
    set(hh ${QORV_PROTO_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${hh}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QORV_PROTO_GEN_DIR}
      COMMAND protobuf::protoc --cpp_out=${QORV_PROTO_GEN_DIR} -I${ARG_ROOT} ${ARG_ROOT}/${rel}
      DEPENDS ${ARG_ROOT}/${rel} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
