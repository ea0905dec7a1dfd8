# Mends three things in generated files:
# - the C++ namespace of protobuf package `system` becomes `system_pb` (a namespace named `system`
#   collides with libc's system()); wire names stay as written in the schema;
# - a service method nobody implemented answers UNIMPLEMENTED with "method X not implemented",
#   the text clients match on, where the generator leaves the message empty;
# - response types listed in OWN_SERIALIZATION are encoded through their own
#   grpc::SerializationTraits: the generated code names the MessageLite base as the type to
#   encode, which would bypass them. Their server handlers also pass each response through
#   SerializationTraits<T>::CheckResponse before it is sent, since the synchronous server treats
#   a failed serialization as fatal: a response that cannot be encoded must fail its call there.
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  set(orig "${text}")
  string(REPLACE "namespace system {" "namespace system_pb {" text "${text}")
  string(REPLACE "::system::" "::system_pb::" text "${text}")
  string(REPLACE "}  // namespace system\n" "}  // namespace system_pb\n" text "${text}")
  string(REGEX REPLACE
    "(::grpc::Status [A-Za-z0-9_:]*::Service::([A-Za-z0-9_]+)\\([^{]*\\{\n(  \\(void\\) [a-z]+;\n)*  return ::grpc::Status\\(::grpc::StatusCode::UNIMPLEMENTED, )\"\""
    "\\1\"method \\2 not implemented\"" text "${text}")
  if(f MATCHES "\\.grpc\\.pb\\.cc$")
    foreach(type IN LISTS OWN_SERIALIZATION)
      string(REPLACE "${type}, ::grpc::protobuf::MessageLite, ::grpc::protobuf::MessageLite>"
                     "${type}, ::grpc::protobuf::MessageLite, ${type}>" text "${text}")
      string(REGEX REPLACE "(${type}\\* resp\\) {\n +)return (service->[A-Za-z0-9_]+\\(ctx, req, resp\\));"
             "\\1return ::grpc::SerializationTraits<${type}>::CheckResponse(\\2, *resp);" text "${text}")
    endforeach()
  endif()
  if(NOT text STREQUAL orig)
    file(WRITE "${f}" "${text}")
  endif()
endforeach()
