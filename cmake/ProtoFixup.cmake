# Renames the C++ namespace of protobuf package `system` to `system_pb` in generated files
# (a namespace named `system` collides with libc's system()). Other files pass through as they are.
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  set(orig "${text}")
  string(REPLACE "namespace system {" "namespace system_pb {" text "${text}")
  string(REPLACE "::system::" "::system_pb::" text "${text}")
  string(REPLACE "}  // namespace system\n" "}  // namespace system_pb\n" text "${text}")
  if(NOT text STREQUAL orig)
    file(WRITE "${f}" "${text}")
  endif()
endforeach()
