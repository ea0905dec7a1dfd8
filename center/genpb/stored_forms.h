// The JSON forms in which the center's store keeps the shared records: members named after the
// fields, in declaration order, empty and zero members left out, enums as numbers, maps as
// objects. Other readers of the store files rely on these exact texts.
//
// Decoding ignores members it does not know and fails on a member of the wrong type; the
// record then holds what was decoded before the failure.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/repeated_field.h>

#include "center/service.pb.h"
#include "go/error.h"

namespace norvik::center {

// {"code":..,"message":..,"detail":..,"context":{..}}.
std::string ErrorInfoJson(const ErrorInfo& error);
go::Error ParseErrorInfoJson(std::string_view text, ErrorInfo* error);

// {"items":{"cpu_cores":4,...}}; "{}" without items.
std::string ResourceVectorJson(const ResourceVector& resources);
go::Error ParseResourceVectorJson(std::string_view text, ResourceVector* resources);

// A JSON array of the records, "exhausted_at" as {"seconds":..,"nanos":..}; "null" when empty.
std::string RetrySessionExhaustionsJson(const google::protobuf::RepeatedPtrField<RetrySessionExhaustion>& list);
go::Error ParseRetrySessionExhaustionsJson(std::string_view text,
                                           google::protobuf::RepeatedPtrField<RetrySessionExhaustion>* list);

// A JSON array of texts; "null" when empty unless `empty_as_array`, which writes "[]".
std::string StringListJson(const google::protobuf::RepeatedPtrField<std::string>& list, bool empty_as_array = false);
// The literal null, an empty array and an empty text all read as an empty list.
go::Error ParseStringListJson(std::string_view text, google::protobuf::RepeatedPtrField<std::string>* list);

}  // namespace norvik::center
