// The center's gRPC codec. It encodes and decodes with the standard protobuf wire format, and
// for the two task-panel responses (the snapshot and the projection page, the largest messages
// the center sends) it measures the encoding and writes a sampled "[TaskPanelWire]" line: every
// slow (100 ms or more) or failed encoding, and at most one quick one per 30 s window.
//
// Unlike the C++ protobuf runtime, which only logs a string field holding invalid UTF-8 and
// sends it anyway, Marshal refuses such a message, as the peers' decoders would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace norvik::transport {

class TaskPanelCodec {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Receives a finished log message such as "[WARN] [TaskPanelWire] {...}", without the log
  // prefix or line end.
  using LogSink = std::function<void(std::string_view message)>;

  // System clock; lines go to standard error with the center's log prefix.
  TaskPanelCodec();
  TaskPanelCodec(Clock clock, LogSink sink);
  TaskPanelCodec(const TaskPanelCodec&) = delete;
  TaskPanelCodec& operator=(const TaskPanelCodec&) = delete;

  // The instance the gRPC serialization of the task-panel responses uses, one per process.
  static TaskPanelCodec& Shared();
  // Replaces where Shared()'s lines go. Call once at start, before the server serves.
  void SetLogSink(LogSink sink) { sink_ = std::move(sink); }

  // The content-subtype of the standard protobuf codec, which this one stands in for.
  static constexpr std::string_view Name() { return "proto"; }

  // Encodes `message` into `out`. Fails (INTERNAL) when a string field holds invalid UTF-8;
  // `out` is then left empty.
  grpc::Status Marshal(const google::protobuf::Message& message, std::string* out);
  // The failure path of Marshal without the encoding: INTERNAL, and a "failed" line for a panel
  // response, when a string field holds invalid UTF-8; OK otherwise, with nothing logged.
  grpc::Status CheckEncodable(const google::protobuf::Message& message);
  // Decodes `data` into `message`, replacing its contents.
  grpc::Status Unmarshal(std::string_view data, google::protobuf::Message* message);

  // Marshal into a gRPC byte buffer, for the serialization traits.
  grpc::Status Serialize(const google::protobuf::Message& message, grpc::ByteBuffer* buffer, bool* own_buffer);

  // Unix milliseconds of the last sampled line; 0 before the first.
  int64_t last_log_at() const { return last_log_at_.load(); }

 private:
  void Log(const std::string& snapshot_id, int64_t sampled_at_ms, std::chrono::system_clock::time_point start,
           size_t encoded_bytes, bool failed);

  Clock clock_;
  LogSink sink_;
  std::atomic<int64_t> last_log_at_{0};
};

// The first string field of `message` (searched depth first, map entries included) whose value
// is not valid UTF-8, as its full field name; empty when every string is valid.
std::string FindInvalidUtf8Field(const google::protobuf::Message& message);

}  // namespace norvik::transport
