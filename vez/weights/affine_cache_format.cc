#include "vez/weights/affine_cache_format.h"

#include <stdexcept>

namespace vez::weights::affine_cache {

namespace json = vez::core::json;

uint64_t ByteWidth(std::string_view dtype) {
  if (dtype == "uint8") return 1;
  if (dtype == "uint32" || dtype == "float32") return 4;
  if (dtype == "float16" || dtype == "bfloat16") return 2;
  throw std::runtime_error("Unsupported affine cache dtype: " + std::string(dtype));
}

const json::Object& RequireObject(const json::Value& value, const std::string& context) {
  if (!value.IsObject()) throw std::runtime_error(context + " must be an object");
  return value.AsObject();
}

std::string RequireString(const json::Value& object, std::string_view key, const std::string& context) {
  const json::Value* member = object.Find(key);
  if (member == nullptr || !member->IsString()) {
    throw std::runtime_error(context + "." + std::string(key) + " must be a string");
  }
  return member->AsString();
}

uint64_t RequireSize(const json::Value& object, std::string_view key, const std::string& context) {
  const json::Value* member = object.Find(key);
  if (member == nullptr || !member->IsInt64()) {
    throw std::runtime_error(context + "." + std::string(key) + " must be an integer");
  }
  if (member->AsInt64() < 0) throw std::runtime_error(context + "." + std::string(key) + " must be non-negative");
  return static_cast<uint64_t>(member->AsInt64());
}

ArrayRef ParseArrayRef(const json::Value& value, const std::string& context) {
  RequireObject(value, context);
  ArrayRef ref;
  ref.offset = RequireSize(value, "offset", context);
  ref.nbytes = RequireSize(value, "nbytes", context);
  const json::Value* shape = value.Find("shape");
  if (shape == nullptr || !shape->IsArray()) throw std::runtime_error(context + ".shape must be an integer array");
  for (const json::Value& extent : shape->AsArray()) {
    if (!extent.IsInt64() || extent.AsInt64() < 0) {
      throw std::runtime_error(context + ".shape must contain non-negative integers");
    }
    ref.shape.push_back(extent.AsInt64());
  }
  ref.dtype = RequireString(value, "dtype", context);
  return ref;
}

void ValidateArrayRef(const ArrayRef& ref, uint64_t file_size, const std::string& label) {
  uint64_t count = 1;
  bool overflow = false;
  for (int64_t extent : ref.shape) {
    if (extent < 0) throw std::runtime_error("Affine cache shape dimension must be non-negative");
  }
  for (int64_t extent : ref.shape) {
    if (extent == 0) {
      count = 0;
      overflow = false;
      break;
    }
    if (!overflow && __builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count)) overflow = true;
  }
  const uint64_t width = ByteWidth(ref.dtype);
  uint64_t bytes = 0;
  // A product that wraps could otherwise pass as a small (even zero) size and let an array be
  // made over far more memory than the file holds.
  if (overflow || __builtin_mul_overflow(count, width, &bytes) || bytes != ref.nbytes) {
    throw std::runtime_error(label + " byte count does not match shape/dtype");
  }
  if (ref.offset > file_size || ref.nbytes > file_size - ref.offset) {
    throw std::runtime_error(label + " points outside affine cache file");
  }
}

json::Value ToJsonArrayRef(const ArrayRef& ref) {
  json::Array shape;
  for (int64_t extent : ref.shape) shape.emplace_back(extent);
  json::Object object;
  object.emplace("offset", json::Value(static_cast<int64_t>(ref.offset)));
  object.emplace("nbytes", json::Value(static_cast<int64_t>(ref.nbytes)));
  object.emplace("shape", json::Value(std::move(shape)));
  object.emplace("dtype", json::Value(ref.dtype));
  return json::Value(std::move(object));
}

}  // namespace vez::weights::affine_cache
