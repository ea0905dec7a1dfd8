// Finding the request and response heads of engine messages. Every engine message carries its
// head as field "head"; a message without one is passed through untouched by the middleware.
#pragma once

#include <google/protobuf/message.h>

#include "zrpc/common/common.pb.h"

namespace engine::request {

// Whether messages of this type carry a RequestHead / ResponseHead.
bool HasRequestHead(const google::protobuf::Descriptor* type);
bool HasResponseHead(const google::protobuf::Descriptor* type);

// The message's head, created in place when absent; nullptr when the type has none.
zrpc::common::RequestHead* MutableRequestHead(google::protobuf::Message* msg);
zrpc::common::ResponseHead* MutableResponseHead(google::protobuf::Message* msg);
// The head when the message has one set, else nullptr.
const zrpc::common::RequestHead* GetRequestHead(const google::protobuf::Message& msg);
const zrpc::common::ResponseHead* GetResponseHead(const google::protobuf::Message& msg);

}  // namespace engine::request
