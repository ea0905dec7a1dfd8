# zelkor_proto_library(<target> ROOT <dir> PROTOS <file>... [GRPC] [DEPS <target>...]
#                      [IMPORT_ROOTS <dir>...] [GRPC_OPTIONS <text>]
#                      [OWN_SERIALIZATION <C++ message type>...])
#
# Generates C++ (and with GRPC, gRPC service) code for .proto files once, into
# ${CMAKE_BINARY_DIR}/proto, keeping each file's import-relative path: two schemas may share a
# base name (common.proto) as long as their import paths differ. PROTOS are given relative to
# ROOT, which is the import root of these files; the roots of DEPS are searched after it.
# A DEP may be defined later in the tree (a component listed before the one it imports from);
# its import root must then be named in IMPORT_ROOTS, since it cannot be read yet.
# GRPC_OPTIONS is passed to the gRPC plugin as its parameter text (for example
# "additional_header_includes=dir/extra.h", which the generated service header includes right
# after the message header).
# OWN_SERIALIZATION names response types (fully qualified, "::pkg::Msg") that have their own
# grpc::SerializationTraits: the generated service code otherwise encodes every message through
# the common MessageLite base and would never reach them.
#
# Package `system` would open a C++ namespace `system` that collides with libc's system(), so
# the generated code names it `system_pb`; the wire names stay as written in the schema.

set(ZELKOR_PROTO_OUT "${CMAKE_BINARY_DIR}/proto")
file(MAKE_DIRECTORY "${ZELKOR_PROTO_OUT}")

function(zelkor_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "ROOT;GRPC_OPTIONS" "PROTOS;DEPS;IMPORT_ROOTS;OWN_SERIALIZATION" ${ARGN})
  if(NOT ARG_ROOT)
    message(FATAL_ERROR "zelkor_proto_library(${target}): ROOT is required")
  endif()
  get_filename_component(root "${ARG_ROOT}" ABSOLUTE)

  set(import_roots "${root}")
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep})
      get_target_property(dep_roots ${dep} ZELKOR_PROTO_ROOTS)
      list(APPEND import_roots ${dep_roots})
    endif()
  endforeach()
  foreach(extra IN LISTS ARG_IMPORT_ROOTS)
    get_filename_component(extra "${extra}" ABSOLUTE)
    list(APPEND import_roots "${extra}")
  endforeach()
  list(REMOVE_DUPLICATES import_roots)
  set(include_flags "")
  foreach(r IN LISTS import_roots)
    list(APPEND include_flags "-I${r}")
  endforeach()

  set(sources "")
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(outs "${ZELKOR_PROTO_OUT}/${stem}.pb.cc" "${ZELKOR_PROTO_OUT}/${stem}.pb.h")
    set(plugin_args "")
    if(ARG_GRPC)
      list(APPEND outs "${ZELKOR_PROTO_OUT}/${stem}.grpc.pb.cc" "${ZELKOR_PROTO_OUT}/${stem}.grpc.pb.h")
      if(ARG_GRPC_OPTIONS)
        set(grpc_out "--grpc_out=${ARG_GRPC_OPTIONS}:${ZELKOR_PROTO_OUT}")
      else()
        set(grpc_out "--grpc_out=${ZELKOR_PROTO_OUT}")
      endif()
      set(plugin_args "${grpc_out}" "--plugin=protoc-gen-grpc=${ZELKOR_GRPC_CPP_PLUGIN}")
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${ZELKOR_PROTOC} ${include_flags} "--cpp_out=${ZELKOR_PROTO_OUT}" ${plugin_args} "${proto}"
      COMMAND ${CMAKE_COMMAND} "-DFILES=${outs}" "-DOWN_SERIALIZATION=${ARG_OWN_SERIALIZATION}"
              -P "${CMAKE_SOURCE_DIR}/cmake/ProtoFixup.cmake"
      WORKING_DIRECTORY "${root}"
      DEPENDS "${root}/${proto}" "${CMAKE_SOURCE_DIR}/cmake/ProtoFixup.cmake"
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${outs})
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${ZELKOR_PROTO_OUT}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES ZELKOR_PROTO_ROOTS "${import_roots}")
endfunction()
