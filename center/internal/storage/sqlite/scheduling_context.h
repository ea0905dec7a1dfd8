// The stored form of a workflow's scheduling context (`scheduling_context_json`): a JSON object
// with the members "group_id", "order_major", "order_minor" and "order_tiebreak", each left out
// when empty or zero.
//
// The reader accepts the context in the protocol-buffer JSON mapping, as any peer that writes
// the column may produce it:
//   - members under the field name ("order_major") or its JSON name ("orderMajor");
//   - a member whose value is null leaves the field at its default;
//   - "group_id" is a JSON string;
//   - an order is a whole number within 64 bits, written as a number (5, 5.0 and 5e0 are the
//     same) or as a string holding such a number ("5"), without surrounding blanks.
// Anything else is malformed: text that is not JSON, a value that is not an object, a member
// the record does not have, a field given twice (under either name), or a member of the wrong
// type. One malformed member makes the whole text malformed; nothing is taken from it.
#pragma once

#include <string>
#include <string_view>

#include "center/service.pb.h"
#include "go/error.h"

namespace norvik::storage {

std::string SchedulingContextJson(const center::WorkflowSchedulingContext& context);

// The strict reader: an error naming what is malformed, and `context` untouched.
go::Error DecodeSchedulingContext(std::string_view text, center::WorkflowSchedulingContext* context);

// The lenient reader of whole-workflow reads: a malformed text leaves the workflow without a
// scheduling context.
void ParseSchedulingContext(std::string_view text, center::Workflow* workflow);

}  // namespace norvik::storage
