// Multi-arrays, feature values and feature providers: how inputs reach a model and outputs come
// back. A multi-array is a typed view of memory with a shape and strides in elements; one made
// with Make owns dense, row-major, zeroed storage, one made with Wrap borrows the caller's memory
// and calls the caller's deallocator when the last reference goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/error.h"

namespace zelkor::coreml {

// Element types, with Core ML's numeric values.
enum class MultiArrayDataType : int32_t {
  kDouble = 0x10000 | 64,
  kFloat32 = 0x10000 | 32,
  kFloat16 = 0x10000 | 16,
  kInt32 = 0x20000 | 32,
};

// Bytes per element; 0 for a value outside the enumeration.
size_t ElementSize(MultiArrayDataType type);
// "float32", "float16", "double", "int32"; parsing accepts the same names ("float64" too).
const char* DataTypeName(MultiArrayDataType type);
bool ParseDataType(const std::string& name, MultiArrayDataType* type);

class MultiArray;
using MultiArrayRef = std::shared_ptr<MultiArray>;

class MultiArray {
 public:
  // A dense, row-major, zero-filled array. Fails (null, error set) on an empty shape, a
  // non-positive dimension or an unknown type.
  static MultiArrayRef Make(const std::vector<int64_t>& shape, MultiArrayDataType type, ErrorRef* error);
  // A view of `data` with the given strides (in elements, one per dimension, not negative).
  // `deallocator` (may be empty) runs with `data` when the array goes away.
  static MultiArrayRef Wrap(void* data, const std::vector<int64_t>& shape, MultiArrayDataType type,
                            const std::vector<int64_t>& strides, std::function<void(void*)> deallocator,
                            ErrorRef* error);

  ~MultiArray();
  MultiArray(const MultiArray&) = delete;
  MultiArray& operator=(const MultiArray&) = delete;

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  MultiArrayDataType data_type() const { return type_; }
  // Number of elements (product of the shape).
  int64_t count() const { return count_; }
  void* data_pointer() const { return data_; }
  // True when the strides are those of a dense row-major array of this shape.
  bool IsDense() const;

  // Element at a linear row-major index, converted to double (float16 widened exactly).
  double ValueAt(int64_t linear_index) const;
  void SetValueAt(int64_t linear_index, double value);

  // The elements in row-major order as packed bytes of data_type().
  std::vector<uint8_t> DenseBytes() const;
  // Fills the array, in row-major order, from packed bytes of data_type(); `size` must be
  // count() * ElementSize().
  void AssignDenseBytes(const void* bytes, size_t size);

 private:
  MultiArray() = default;
  int64_t Offset(int64_t linear_index) const;

  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  MultiArrayDataType type_ = MultiArrayDataType::kFloat32;
  int64_t count_ = 0;
  void* data_ = nullptr;
  std::vector<uint8_t> owned_;
  std::function<void(void*)> deallocator_;
};

// Row-major strides of `shape`.
std::vector<int64_t> DenseStrides(const std::vector<int64_t>& shape);

// Feature kinds, with Core ML's numeric values.
enum class FeatureType : int32_t {
  kInvalid = 0,
  kInt64 = 1,
  kDouble = 2,
  kString = 3,
  kImage = 4,
  kMultiArray = 5,
  kDictionary = 6,
  kSequence = 7,
};

class FeatureValue;
using FeatureValueRef = std::shared_ptr<const FeatureValue>;

class FeatureValue {
 public:
  static FeatureValueRef WithMultiArray(MultiArrayRef array);
  static FeatureValueRef WithInt64(int64_t value);
  static FeatureValueRef WithDouble(double value);
  static FeatureValueRef WithString(std::string value);

  FeatureType type() const { return type_; }
  // The array of a multi-array value, else null.
  const MultiArrayRef& multi_array_value() const { return array_; }
  // The number of an Int64 or Double value (0 for other kinds).
  int64_t int64_value() const;
  double double_value() const;
  const std::string& string_value() const { return string_; }

 private:
  FeatureType type_ = FeatureType::kInvalid;
  MultiArrayRef array_;
  int64_t int_ = 0;
  double double_ = 0;
  std::string string_;
};

// A set of named feature values.
class FeatureProvider {
 public:
  virtual ~FeatureProvider();
  virtual std::vector<std::string> feature_names() const = 0;
  // The value of `name`, or null when the provider has none.
  virtual FeatureValueRef FeatureValueForName(const std::string& name) const = 0;
};
using FeatureProviderRef = std::shared_ptr<const FeatureProvider>;

class DictionaryFeatureProvider : public FeatureProvider {
 public:
  // Fails (null, error set) when a value is null.
  static std::shared_ptr<DictionaryFeatureProvider> Make(std::map<std::string, FeatureValueRef> values,
                                                         ErrorRef* error);
  std::vector<std::string> feature_names() const override;
  FeatureValueRef FeatureValueForName(const std::string& name) const override;
  const std::map<std::string, FeatureValueRef>& dictionary() const { return values_; }

 private:
  std::map<std::string, FeatureValueRef> values_;
};

// An ordered list of feature providers, for batch predictions.
class BatchProvider {
 public:
  virtual ~BatchProvider();
  virtual int64_t count() const = 0;
  virtual FeatureProviderRef FeaturesAtIndex(int64_t index) const = 0;
};
using BatchProviderRef = std::shared_ptr<const BatchProvider>;

class ArrayBatchProvider : public BatchProvider {
 public:
  explicit ArrayBatchProvider(std::vector<FeatureProviderRef> items) : items_(std::move(items)) {}
  int64_t count() const override { return static_cast<int64_t>(items_.size()); }
  FeatureProviderRef FeaturesAtIndex(int64_t index) const override;
  const std::vector<FeatureProviderRef>& array() const { return items_; }

 private:
  std::vector<FeatureProviderRef> items_;
};

}  // namespace zelkor::coreml
