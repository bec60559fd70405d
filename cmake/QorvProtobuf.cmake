# qorv_protobuf_generate(OUT_SOURCES ROOT <dir> PROTOS <paths relative to ROOT>... [PREFIX <name>])
# Runs protoc for C++ into ${CMAKE_BINARY_DIR}/gen, keeping each file's path under ROOT so that
# imports written as "common_protocol/x.proto" resolve the same way for us and for protoc.
# With PREFIX, protoc sees ROOT under the folder name <name> without the files moving on disk:
# "protocol/x.proto" under ROOT is compiled and registered as "<name>/protocol/x.proto", its imports
# are written with the prefix, and its code lands in ${CMAKE_BINARY_DIR}/gen/<name>/protocol/.
set(QORV_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

# The schema files (common_protocol/ and protocol/ of the source tree) are known to protobuf as
# "qorv/common_protocol/x.proto" and "qorv/protocol/x.proto". Whatever runs protoc on them (tests
# checking our bytes with --encode/--decode, Python classes made with --python_out, whose modules
# are then qorv.protocol.x_pb2) passes QORV_SCHEMA_PROTO_PATH and names the files with the prefix.
set(QORV_SCHEMA_PREFIX qorv)
set(QORV_SCHEMA_PROTO_PATH "--proto_path=${QORV_SCHEMA_PREFIX}=${PROJECT_SOURCE_DIR}")

# qorv_schema_protoc_definitions(<target>)
# Gives a target's sources what they need to run protoc on the schema files: the test support's
# `qorv::build::protoc` (the protoc program) and `qorv::build::schema_proto_path`
# ("--proto_path=qorv=<source root>", the one include argument needed), and
#   QORV_SCHEMA_FILE_PREFIX  "qorv/", put before a path relative to the source root
#                            ("protocol/util.proto") to get the file name protoc and the pool use
function(qorv_schema_protoc_definitions target)
  target_compile_definitions(${target} PRIVATE QORV_SCHEMA_FILE_PREFIX="${QORV_SCHEMA_PREFIX}/")
endfunction()

# Imports a schema file keeps although no field uses them, by the name protoc gives the file:
# protoc's unused-import warning is quiet for these alone (QorvProtoc.cmake runs protoc).
set(QORV_PROTOC_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QorvProtoc.cmake)
set(QORV_PROTOC_UNUSED_IMPORTS_qorv/protocol/unified_profiles.proto qorv/protocol/util.proto)
set(QORV_PROTOC_UNUSED_IMPORTS_qorv/common_protocol/updates.proto google/protobuf/any.proto)

# Options of generated schema code: not ours to warn about, and unoptimised in the default build
# (about a quarter less compile time for the largest files; their line tables stay, which the
# checks of product objects read). Sanitizer builds keep their level, as their tests do.
if(QORV_SANITIZE STREQUAL "")
  set(QORV_SCHEMA_CODE_OPTIONS -w $<$<CONFIG:RelWithDebInfo>:-O0>)
else()
  set(QORV_SCHEMA_CODE_OPTIONS -w)
endif()

function(qorv_protobuf_generate out_sources)
  cmake_parse_arguments(ARG "" "ROOT;PREFIX" "PROTOS" ${ARGN})
  if(ARG_PREFIX)
    set(include_arg "--proto_path=${ARG_PREFIX}=${ARG_ROOT}")
    set(name_prefix "${ARG_PREFIX}/")
  else()
    set(include_arg "-I${ARG_ROOT}")
    set(name_prefix "")
  endif()
  set(sources)
  foreach(rel IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${QORV_PROTO_GEN_DIR}/${name_prefix}${stem}.pb.cc)
    set(hh ${QORV_PROTO_GEN_DIR}/${name_prefix}${stem}.pb.h)
    if(ARG_PREFIX)
      set(input ${name_prefix}${rel})
    else()
      set(input ${ARG_ROOT}/${rel})
    endif()
    add_custom_command(
      OUTPUT ${cc} ${hh}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QORV_PROTO_GEN_DIR}
      COMMAND ${CMAKE_COMMAND} -DUNUSED_IMPORTS=${QORV_PROTOC_UNUSED_IMPORTS_${name_prefix}${rel}}
              -DFATAL_WARNINGS=${QORV_WARNINGS_AS_ERRORS} -P ${QORV_PROTOC_SCRIPT}
              -- $<TARGET_FILE:protobuf::protoc> --cpp_out=${QORV_PROTO_GEN_DIR} ${include_arg} ${input}
      DEPENDS ${ARG_ROOT}/${rel} protobuf::protoc ${QORV_PROTOC_SCRIPT}
      COMMENT "protoc ${name_prefix}${rel}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
