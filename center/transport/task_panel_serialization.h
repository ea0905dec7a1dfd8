// gRPC serialization of the two task-panel responses through the center's codec. The generated
// service header of the center schema includes this file, so every call that sends one of
// these messages, on any server or client of the schema, encodes it here. A response that
// cannot be encoded (a string that is not UTF-8) fails its call with INTERNAL in CheckResponse,
// which the generated synchronous handlers run before the response is sent.
#pragma once

#include <grpcpp/impl/codegen/proto_buffer_reader.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/serialization_traits.h>

#include "center/service.pb.h"
#include "center/transport/task_panel_codec.h"

namespace grpc {

template <>
class SerializationTraits<::norvik::center::GetTaskPanelSnapshotResponse, void> {
 public:
  static Status Serialize(const ::norvik::center::GetTaskPanelSnapshotResponse& message, ByteBuffer* buffer,
                          bool* own_buffer) {
    return ::norvik::transport::TaskPanelCodec::Shared().Serialize(message, buffer, own_buffer);
  }
  // Called by the generated handler once the implementation has answered, while a failing
  // status can still be sent: the synchronous server aborts on a serialization failure.
  static Status CheckResponse(Status status, const ::norvik::center::GetTaskPanelSnapshotResponse& message) {
    if (!status.ok()) return status;
    return ::norvik::transport::TaskPanelCodec::Shared().CheckEncodable(message);
  }
  static Status Deserialize(ByteBuffer* buffer, ::norvik::center::GetTaskPanelSnapshotResponse* message) {
    return GenericDeserialize<ProtoBufferReader, ::norvik::center::GetTaskPanelSnapshotResponse>(buffer, message);
  }
};

template <>
class SerializationTraits<::norvik::center::SyncTaskPanelProjectionResponse, void> {
 public:
  static Status Serialize(const ::norvik::center::SyncTaskPanelProjectionResponse& message, ByteBuffer* buffer,
                          bool* own_buffer) {
    return ::norvik::transport::TaskPanelCodec::Shared().Serialize(message, buffer, own_buffer);
  }
  // Called by the generated handler once the implementation has answered, while a failing
  // status can still be sent: the synchronous server aborts on a serialization failure.
  static Status CheckResponse(Status status, const ::norvik::center::SyncTaskPanelProjectionResponse& message) {
    if (!status.ok()) return status;
    return ::norvik::transport::TaskPanelCodec::Shared().CheckEncodable(message);
  }
  static Status Deserialize(ByteBuffer* buffer, ::norvik::center::SyncTaskPanelProjectionResponse* message) {
    return GenericDeserialize<ProtoBufferReader, ::norvik::center::SyncTaskPanelProjectionResponse>(buffer, message);
  }
};

}  // namespace grpc
