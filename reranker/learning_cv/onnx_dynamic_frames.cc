#include "reranker/learning_cv/onnx_dynamic_frames.h"

#include <stdexcept>

namespace learning_cv {
namespace {

constexpr std::string_view kTemporalName = "temporal_steps";

[[noreturn]] void invalid(const char* reason) {
  throw std::runtime_error(std::string("learning-CV ONNX input adaptation: ") + reason);
}

struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  std::string_view whole;    // tag through payload
  std::string_view payload;  // varint bytes, fixed bytes, or the bytes after the length
};

uint64_t varint(std::string_view bytes, size_t& position) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (position >= bytes.size()) invalid("truncated varint");
    const uint8_t byte = static_cast<uint8_t>(bytes[position++]);
    if (i == 9 && byte > 1) invalid("overflowing varint");
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  invalid("overflowing varint");
}

Field next_field(std::string_view bytes, size_t& position) {
  const size_t start = position;
  const uint64_t tag = varint(bytes, position);
  if (tag < 8 || tag > 0xffffffffu) invalid("invalid field number");
  Field field;
  field.number = static_cast<uint32_t>(tag >> 3);
  field.wire_type = static_cast<uint32_t>(tag & 7);
  size_t payload_start = position;
  uint64_t length = 0;
  switch (field.wire_type) {
    case 0:
      varint(bytes, position);
      length = position - payload_start;
      position = payload_start;
      break;
    case 1:
      length = 8;
      break;
    case 2:
      length = varint(bytes, position);
      payload_start = position;
      break;
    case 5:
      length = 4;
      break;
    default:
      invalid("unsupported protobuf wire type");
  }
  if (length > bytes.size() - payload_start) invalid("truncated field");
  position = payload_start + static_cast<size_t>(length);
  field.payload = bytes.substr(payload_start, static_cast<size_t>(length));
  field.whole = bytes.substr(start, position - start);
  return field;
}

void append_message(std::string& out, uint8_t tag, std::string_view payload) {
  out.push_back(static_cast<char>(tag));
  uint64_t length = payload.size();
  while (length >= 0x80) {
    out.push_back(static_cast<char>((length & 0x7f) | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<char>(length));
  out.append(payload);
}

std::string reserved(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 32);
  return out;
}

std::string dynamic_dimension(std::string_view dim, int32_t training_frames) {
  if (dim.empty()) invalid("temporal dimension is missing");
  std::string out = reserved(dim);
  bool seen = false;
  size_t position = 0;
  while (position < dim.size()) {
    const Field f = next_field(dim, position);
    if (f.number != 1 && f.number != 2) {
      out.append(f.whole);
      continue;
    }
    if (seen) invalid("ambiguous temporal dimension");
    seen = true;
    if (f.number == 1) {
      if (f.wire_type != 0) invalid("invalid temporal dim_value");
      size_t p = 0;
      if (varint(f.payload, p) != static_cast<uint64_t>(training_frames)) {
        invalid("temporal dimension differs from training configuration");
      }
    } else if (f.wire_type != 2 || f.payload.empty()) {
      invalid("invalid temporal dim_param");
    }
  }
  if (!seen) invalid("temporal dimension is missing");
  append_message(out, 0x12, kTemporalName);
  return out;
}

std::string dynamic_shape(std::string_view shape, int32_t training_frames) {
  std::string out = reserved(shape);
  int dims = 0;
  size_t position = 0;
  while (position < shape.size()) {
    const Field f = next_field(shape, position);
    if (f.number != 1) {
      out.append(f.whole);
      continue;
    }
    if (f.wire_type != 2) invalid("invalid shape dimension");
    if (dims == 1) {
      append_message(out, 0x0A, dynamic_dimension(f.payload, training_frames));
    } else {
      out.append(f.whole);
    }
    ++dims;
  }
  if (dims != 5) invalid("frames input must have rank five");
  return out;
}

// Rebuilds the one length-delimited field `number` of a message with `rebuild`, copying every
// other field in place. `allow_empty` lets an empty payload through to `rebuild`.
template <typename Rebuild>
std::string rebuild_single(std::string_view message, uint32_t number, uint8_t tag, bool allow_empty,
                           const Rebuild& rebuild) {
  std::string out = reserved(message);
  bool seen = false;
  size_t position = 0;
  while (position < message.size()) {
    const Field f = next_field(message, position);
    if (f.number != number) {
      out.append(f.whole);
      continue;
    }
    if (f.wire_type != 2 || seen) invalid("unexpected or duplicate message field");
    seen = true;
    if (f.payload.empty() && !allow_empty) invalid("required message field is missing");
    append_message(out, tag, rebuild(f.payload));
  }
  if (!seen) invalid("required message field is missing");
  return out;
}

std::string dynamic_value_info(std::string_view value, int32_t training_frames) {
  return rebuild_single(value, 2, 0x12, false, [&](std::string_view type) {
    return rebuild_single(type, 1, 0x0A, false, [&](std::string_view tensor) {
      return rebuild_single(tensor, 2, 0x12, true,
                            [&](std::string_view shape) { return dynamic_shape(shape, training_frames); });
    });
  });
}

// True when the ValueInfoProto is named exactly "frames".
bool is_frames_input(std::string_view value) {
  bool named = false;
  std::string_view name;
  size_t position = 0;
  while (position < value.size()) {
    const Field f = next_field(value, position);
    if (f.number != 1) continue;
    if (f.wire_type != 2 || named) invalid("invalid graph input name");
    named = true;
    name = f.payload;
  }
  return named && name == "frames";
}

std::string dynamic_graph(std::string_view graph, int32_t training_frames) {
  if (graph.empty()) invalid("frames input is missing");
  std::string out = reserved(graph);
  bool found = false;
  size_t position = 0;
  while (position < graph.size()) {
    const Field f = next_field(graph, position);
    if (f.number != 11) {
      out.append(f.whole);
      continue;
    }
    if (f.wire_type != 2) invalid("invalid graph input");
    if (f.payload.empty() || !is_frames_input(f.payload)) {
      out.append(f.whole);
      continue;
    }
    if (found) invalid("duplicate frames input");
    found = true;
    append_message(out, 0x5A, dynamic_value_info(f.payload, training_frames));
  }
  if (!found) invalid("frames input is missing");
  return out;
}

}  // namespace

std::string onnx_with_dynamic_frames(std::string_view model, int32_t training_frames) {
  if (training_frames < 1 || training_frames > 512) invalid("invalid training frame count");
  std::string out = reserved(model);
  bool seen = false;
  size_t position = 0;
  while (position < model.size()) {
    const Field f = next_field(model, position);
    if (f.number != 7) {
      out.append(f.whole);
      continue;
    }
    if (f.wire_type != 2 || seen) invalid("unexpected or duplicate message field");
    seen = true;
    append_message(out, 0x3A, dynamic_graph(f.payload, training_frames));
  }
  if (!seen) invalid("required message field is missing");
  return out;
}

}  // namespace learning_cv
