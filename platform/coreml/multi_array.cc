// Multi-arrays, feature values and feature providers.
#include "platform/coreml/multi_array.h"

#include <cstring>

#include "mlx/dtype.h"

namespace zelkor::coreml {

size_t ElementSize(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::kDouble: return 8;
    case MultiArrayDataType::kFloat32: return 4;
    case MultiArrayDataType::kFloat16: return 2;
    case MultiArrayDataType::kInt32: return 4;
  }
  return 0;
}

const char* DataTypeName(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::kDouble: return "double";
    case MultiArrayDataType::kFloat32: return "float32";
    case MultiArrayDataType::kFloat16: return "float16";
    case MultiArrayDataType::kInt32: return "int32";
  }
  return "invalid";
}

bool ParseDataType(const std::string& name, MultiArrayDataType* type) {
  if (name == "double" || name == "float64") *type = MultiArrayDataType::kDouble;
  else if (name == "float32") *type = MultiArrayDataType::kFloat32;
  else if (name == "float16") *type = MultiArrayDataType::kFloat16;
  else if (name == "int32") *type = MultiArrayDataType::kInt32;
  else return false;
  return true;
}

std::vector<int64_t> DenseStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

namespace {

bool CheckShape(const std::vector<int64_t>& shape, MultiArrayDataType type, ErrorRef* error, int64_t* count) {
  if (ElementSize(type) == 0) {
    SetError(error, Error::Make(ModelErrorCode::kParameters, "Unsupported multi-array data type " +
                                                                 std::to_string(static_cast<int32_t>(type))));
    return false;
  }
  if (shape.empty()) {
    SetError(error, Error::Make(ModelErrorCode::kParameters, "Multi-array shape must not be empty"));
    return false;
  }
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d <= 0 || n > (int64_t{1} << 40) / d) {
      SetError(error, Error::Make(ModelErrorCode::kParameters, "Invalid multi-array dimension " + std::to_string(d)));
      return false;
    }
    n *= d;
  }
  *count = n;
  return true;
}

}  // namespace

MultiArrayRef MultiArray::Make(const std::vector<int64_t>& shape, MultiArrayDataType type, ErrorRef* error) {
  int64_t count = 0;
  if (!CheckShape(shape, type, error, &count)) return nullptr;
  MultiArrayRef array(new MultiArray());
  array->shape_ = shape;
  array->strides_ = DenseStrides(shape);
  array->type_ = type;
  array->count_ = count;
  array->owned_.assign(static_cast<size_t>(count) * ElementSize(type), 0);
  array->data_ = array->owned_.data();
  return array;
}

MultiArrayRef MultiArray::Wrap(void* data, const std::vector<int64_t>& shape, MultiArrayDataType type,
                               const std::vector<int64_t>& strides, std::function<void(void*)> deallocator,
                               ErrorRef* error) {
  int64_t count = 0;
  if (!CheckShape(shape, type, error, &count)) return nullptr;
  if (data == nullptr || strides.size() != shape.size()) {
    SetError(error, Error::Make(ModelErrorCode::kParameters, "Multi-array needs data and one stride per dimension"));
    return nullptr;
  }
  for (int64_t s : strides) {
    if (s < 0) {
      SetError(error, Error::Make(ModelErrorCode::kParameters, "Multi-array strides must not be negative"));
      return nullptr;
    }
  }
  MultiArrayRef array(new MultiArray());
  array->shape_ = shape;
  array->strides_ = strides;
  array->type_ = type;
  array->count_ = count;
  array->data_ = data;
  array->deallocator_ = std::move(deallocator);
  return array;
}

MultiArray::~MultiArray() {
  if (deallocator_) deallocator_(data_);
}

bool MultiArray::IsDense() const { return strides_ == DenseStrides(shape_); }

int64_t MultiArray::Offset(int64_t linear_index) const {
  int64_t offset = 0;
  for (size_t i = shape_.size(); i-- > 0;) {
    offset += (linear_index % shape_[i]) * strides_[i];
    linear_index /= shape_[i];
  }
  return offset;
}

double MultiArray::ValueAt(int64_t linear_index) const {
  const auto* base = static_cast<const uint8_t*>(data_) + Offset(linear_index) * ElementSize(type_);
  switch (type_) {
    case MultiArrayDataType::kDouble: { double v; std::memcpy(&v, base, 8); return v; }
    case MultiArrayDataType::kFloat32: { float v; std::memcpy(&v, base, 4); return v; }
    case MultiArrayDataType::kFloat16: { uint16_t v; std::memcpy(&v, base, 2); return mlx::core::detail::half_bits_to_float(v); }
    case MultiArrayDataType::kInt32: { int32_t v; std::memcpy(&v, base, 4); return v; }
  }
  return 0;
}

void MultiArray::SetValueAt(int64_t linear_index, double value) {
  auto* base = static_cast<uint8_t*>(data_) + Offset(linear_index) * ElementSize(type_);
  switch (type_) {
    case MultiArrayDataType::kDouble: std::memcpy(base, &value, 8); break;
    case MultiArrayDataType::kFloat32: { float v = static_cast<float>(value); std::memcpy(base, &v, 4); break; }
    case MultiArrayDataType::kFloat16: {
      uint16_t v = mlx::core::detail::float_to_half_bits(mlx::core::detail::double_to_float_round_odd(value));
      std::memcpy(base, &v, 2);
      break;
    }
    case MultiArrayDataType::kInt32: { int32_t v = static_cast<int32_t>(value); std::memcpy(base, &v, 4); break; }
  }
}

std::vector<uint8_t> MultiArray::DenseBytes() const {
  const size_t size = ElementSize(type_);
  std::vector<uint8_t> out(static_cast<size_t>(count_) * size);
  if (IsDense()) {
    std::memcpy(out.data(), data_, out.size());
    return out;
  }
  const auto* base = static_cast<const uint8_t*>(data_);
  for (int64_t i = 0; i < count_; ++i) std::memcpy(out.data() + i * size, base + Offset(i) * size, size);
  return out;
}

void MultiArray::AssignDenseBytes(const void* bytes, size_t size) {
  const size_t element = ElementSize(type_);
  if (size != static_cast<size_t>(count_) * element) return;
  if (IsDense()) {
    std::memcpy(data_, bytes, size);
    return;
  }
  auto* base = static_cast<uint8_t*>(data_);
  for (int64_t i = 0; i < count_; ++i) {
    std::memcpy(base + Offset(i) * element, static_cast<const uint8_t*>(bytes) + i * element, element);
  }
}

FeatureValueRef FeatureValue::WithMultiArray(MultiArrayRef array) {
  auto value = std::make_shared<FeatureValue>();
  value->type_ = FeatureType::kMultiArray;
  value->array_ = std::move(array);
  return value;
}

FeatureValueRef FeatureValue::WithInt64(int64_t number) {
  auto value = std::make_shared<FeatureValue>();
  value->type_ = FeatureType::kInt64;
  value->int_ = number;
  value->double_ = static_cast<double>(number);
  return value;
}

FeatureValueRef FeatureValue::WithDouble(double number) {
  auto value = std::make_shared<FeatureValue>();
  value->type_ = FeatureType::kDouble;
  value->double_ = number;
  value->int_ = static_cast<int64_t>(number);
  return value;
}

FeatureValueRef FeatureValue::WithString(std::string text) {
  auto value = std::make_shared<FeatureValue>();
  value->type_ = FeatureType::kString;
  value->string_ = std::move(text);
  return value;
}

int64_t FeatureValue::int64_value() const { return int_; }
double FeatureValue::double_value() const { return double_; }

FeatureProvider::~FeatureProvider() = default;
BatchProvider::~BatchProvider() = default;

std::shared_ptr<DictionaryFeatureProvider> DictionaryFeatureProvider::Make(
    std::map<std::string, FeatureValueRef> values, ErrorRef* error) {
  for (const auto& [name, value] : values) {
    if (!value) {
      SetError(error, Error::Make(ModelErrorCode::kFeatureType, "Feature value for " + name + " is null"));
      return nullptr;
    }
  }
  auto provider = std::make_shared<DictionaryFeatureProvider>();
  provider->values_ = std::move(values);
  return provider;
}

std::vector<std::string> DictionaryFeatureProvider::feature_names() const {
  std::vector<std::string> names;
  for (const auto& entry : values_) names.push_back(entry.first);
  return names;
}

FeatureValueRef DictionaryFeatureProvider::FeatureValueForName(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : it->second;
}

FeatureProviderRef ArrayBatchProvider::FeaturesAtIndex(int64_t index) const {
  if (index < 0 || index >= count()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

}  // namespace zelkor::coreml
