// Node types as the rest of the center speaks of them: their text forms (stored in the
// node_type columns, keys of the priority file, template node types), the scheduling attributes
// the schema attaches to each value, and the map from engine gRPC methods to task-type texts.
//
// Every function here is free of side effects and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "center/service.pb.h"

namespace norvik::center {

// The text form of a node type: "asr", "speaker-detection", "mock.echo", ... "unspecified" for
// NODE_TYPE_UNSPECIFIED and for any number that names no value.
std::string_view ToString(NodeType type);

// The node type a text names, NODE_TYPE_UNSPECIFIED when it names none. Leading "media.",
// "mock." and "llm." are dropped (each at most once, in that order) and every "_" counts as
// "-"; there is no trimming and no case folding.
NodeType ParseNodeType(std::string_view text);

// The task-type text for an engine method, given as its gRPC path ("/vlm.Vlm/Add"), in dotted
// form ("vlm.Vlm.Add"), or either followed by "@" and a suffix. nullopt when the table lacks it.
std::optional<std::string> LookupTaskTypeByMethod(std::string_view method);

// The fixed method table behind LookupTaskTypeByMethod: each engine method under its gRPC path
// and under its dotted form, 42 keys in all.
const std::unordered_map<std::string, std::string>& MethodToTaskType();

// How many tasks of this type may run at once: the schema's default_max_parallel option when
// the value carries it, else `fallback`, else 2.
int32_t GetMaxParallel(NodeType type, std::optional<int32_t> fallback = std::nullopt);

// Whether a node of this type occupies the local model services: the schema's
// is_resource_bound option when the value carries it, else true (also for unknown numbers).
bool IsResourceBound(NodeType type);

// The raw options of one value, for callers that must tell an absent option from a set one.
std::optional<int32_t> DefaultMaxParallelOption(NodeType type);
std::optional<bool> ResourceBoundOption(NodeType type);

// Whether the worker runs this node type as a streamed engine call.
bool IsStreamingNodeType(NodeType type);

// The value name of any enum number of the center schema ("NODE_STATUS_READY"); a number the
// enum does not declare prints as its decimal digits.
template <typename Enum>
std::string EnumName(Enum value) {
  const auto* descriptor = google::protobuf::GetEnumDescriptor<Enum>();
  const auto* v = descriptor->FindValueByNumber(static_cast<int>(value));
  if (v == nullptr) return std::to_string(static_cast<int>(value));
  return v->name();
}

}  // namespace norvik::center
