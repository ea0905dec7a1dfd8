#include "mcp_server/backend/wire.h"

#include <map>
#include <set>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "mcp_server/common/random_token.h"

namespace zelkor::mcp::backend {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Fields the servers' schemas define and the client never reads: they are skipped like fields
// the schema does not know, whatever wire type they come with.
const std::map<std::string_view, std::set<int>>& UnreadFields() {
  static const std::map<std::string_view, std::set<int>> unread = {
      {"zrpc.common.CommonHead", {3}},
      {"norvik.center.GetTaskPanelSnapshotResponse", {4, 5, 6, 8}},
      {"norvik.center.TaskPanelAsset", {2, 3, 5, 7, 8, 9, 10, 11}},
  };
  return unread;
}

bool Read(const google::protobuf::Descriptor* descriptor, int number) {
  auto it = UnreadFields().find(descriptor->full_name());
  return descriptor->FindFieldByNumber(number) != nullptr && (it == UnreadFields().end() || !it->second.count(number));
}

// True when no unknown field of `message` or of a message inside it is one the client reads,
// which is how the parser keeps a known field that came with the wrong wire type.
bool NoMisplacedFields(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (Read(descriptor, unknown.field(i).number())) return false;
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !Read(descriptor, field->number())) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (!NoMisplacedFields(reflection->GetRepeatedMessage(message, field, i))) return false;
      }
    } else if (!NoMisplacedFields(reflection->GetMessage(message, field))) {
      return false;
    }
  }
  return true;
}

}  // namespace

grpc::ByteBuffer Encode(const Message& message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool Decode(const grpc::ByteBuffer& buffer, Message* message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (!message->ParseFromString(bytes)) return false;
  return NoMisplacedFields(*message);
}

zrpc::common::RequestHead request_head() {
  zrpc::common::RequestHead head;
  auto* common = head.mutable_commhead();
  common->set_version(1);
  common->set_requestid(RandomUuidHyphenated());
  return head;
}

}  // namespace zelkor::mcp::backend
