// The engine method table: which engine method runs each workflow node type, which messages
// carry its request and replies, and how three methods' replies are rewritten before they are
// reported. Built once at start-up from the compiled-in engine schemas; read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "center/service.pb.h"
#include "go/error.h"

namespace worker {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;
// (reply's data message, its JSON) -> the payload to report.
using CustomFormatter =
    std::function<std::pair<std::string, go::Error>(const google::protobuf::Message& data, const std::string& data_json)>;

struct BrelTaskDef {
  norvik::center::NodeType node_type = norvik::center::NODE_TYPE_UNSPECIFIED;
  std::string method_name;
  const google::protobuf::Descriptor* request = nullptr;
  const google::protobuf::Descriptor* response = nullptr;
  CustomFormatter formatter;  // may be empty
  bool is_streaming = true;

  MessagePtr NewRequest() const;
  MessagePtr NewResponse() const;
};

// A new empty message of a type from the compiled-in schemas or a dynamic pool.
MessagePtr NewMessage(const google::protobuf::Descriptor* type);

// By node type: the cloud table first for a task marked for cloud execution. nullptr when the
// node type is not registered.
const BrelTaskDef* LookupNodeType(norvik::center::NodeType type, bool cloud);
// By exact method path in the table of node type 30. nullptr when absent.
const BrelTaskDef* LookupMethod(const std::string& path);
// Every entry, for checks.
std::vector<const BrelTaskDef*> AllTaskDefs();

// The three formatters.
std::pair<std::string, go::Error> FormatRecognitionText(const google::protobuf::Message& data, const std::string& json);
std::pair<std::string, go::Error> FormatCorrectedText(const google::protobuf::Message& data, const std::string& json);
std::pair<std::string, go::Error> FormatDescriptionText(const google::protobuf::Message& data, const std::string& json);

// The reply JSON mapping used for every reported payload: lowerCamelCase names, enums by name,
// 64-bit integers as strings, every field without presence written (unset messages as null).
go::Error MarshalPayload(const google::protobuf::Message& message, std::string* out);
// Strict decoding: an unknown key or a wrong type is an error.
go::Error UnmarshalStrict(const std::string& json, google::protobuf::Message* message);

}  // namespace worker
