// The bytes of the backend messages. Requests are encoded with the engine's and center's own
// generated classes; replies are decoded strictly: a reply that does not parse, or that carries
// a known field with a wire type its type does not allow (which the parser would keep aside as
// an unknown field), is undecodable. Fields a schema does not know are skipped.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <google/protobuf/message.h>

#include "zrpc/common/common.pb.h"

namespace zelkor::mcp::backend {

grpc::ByteBuffer Encode(const google::protobuf::Message& message);

// False when `buffer` does not decode as `message`'s type under the rules above.
bool Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);

// A new engine request head: version 1 and a fresh random version-4 request id.
zrpc::common::RequestHead request_head();

}  // namespace zelkor::mcp::backend
