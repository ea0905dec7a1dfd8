# Mends two things in generated files:
# - the C++ namespace of protobuf package `system` becomes `system_pb` (a namespace named `system`
#   collides with libc's system()); wire names stay as written in the schema;
# - a service method nobody implemented answers UNIMPLEMENTED with "method X not implemented",
#   the text clients match on, where the generator leaves the message empty.
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  set(orig "${text}")
  string(REPLACE "namespace system {" "namespace system_pb {" text "${text}")
  string(REPLACE "::system::" "::system_pb::" text "${text}")
  string(REPLACE "}  // namespace system\n" "}  // namespace system_pb\n" text "${text}")
  string(REGEX REPLACE
    "(::grpc::Status [A-Za-z0-9_:]*::Service::([A-Za-z0-9_]+)\\([^{]*\\{\n(  \\(void\\) [a-z]+;\n)*  return ::grpc::Status\\(::grpc::StatusCode::UNIMPLEMENTED, )\"\""
    "\\1\"method \\2 not implemented\"" text "${text}")
  if(NOT text STREQUAL orig)
    file(WRITE "${f}" "${text}")
  endif()
endforeach()
