#include "engine/lib/middleware/request/heads.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace engine::request {

namespace {

const google::protobuf::FieldDescriptor* HeadField(const google::protobuf::Descriptor* type,
                                                   const google::protobuf::Descriptor* head_type) {
  if (!type) return nullptr;
  const google::protobuf::FieldDescriptor* f = type->FindFieldByName("head");
  if (!f || f->is_repeated() || f->message_type() != head_type) return nullptr;
  return f;
}

template <typename Head>
Head* Mutable(google::protobuf::Message* msg) {
  auto* f = HeadField(msg->GetDescriptor(), Head::descriptor());
  if (!f) return nullptr;
  return google::protobuf::DynamicCastToGenerated<Head>(msg->GetReflection()->MutableMessage(msg, f));
}

template <typename Head>
const Head* Get(const google::protobuf::Message& msg) {
  auto* f = HeadField(msg.GetDescriptor(), Head::descriptor());
  if (!f || !msg.GetReflection()->HasField(msg, f)) return nullptr;
  return google::protobuf::DynamicCastToGenerated<Head>(&msg.GetReflection()->GetMessage(msg, f));
}

}  // namespace

bool HasRequestHead(const google::protobuf::Descriptor* type) {
  return HeadField(type, zrpc::common::RequestHead::descriptor()) != nullptr;
}
bool HasResponseHead(const google::protobuf::Descriptor* type) {
  return HeadField(type, zrpc::common::ResponseHead::descriptor()) != nullptr;
}
zrpc::common::RequestHead* MutableRequestHead(google::protobuf::Message* msg) {
  return Mutable<zrpc::common::RequestHead>(msg);
}
zrpc::common::ResponseHead* MutableResponseHead(google::protobuf::Message* msg) {
  return Mutable<zrpc::common::ResponseHead>(msg);
}
const zrpc::common::RequestHead* GetRequestHead(const google::protobuf::Message& msg) {
  return Get<zrpc::common::RequestHead>(msg);
}
const zrpc::common::ResponseHead* GetResponseHead(const google::protobuf::Message& msg) {
  return Get<zrpc::common::ResponseHead>(msg);
}

}  // namespace engine::request
