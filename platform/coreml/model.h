// Core ML models on this platform: a model package is a folder holding "model.onnx" (the
// network, run by ONNX Runtime on the CPU) and "model.json" (the features with their dtype and
// shape, and the author metadata):
//
//   {"inputs":  [{"name": "x", "dtype": "float32", "shape": [1, 80, 3000]}, ...],
//    "outputs": [{"name": "y", "dtype": "float16", "shape": [1, 1500, 384]}, ...],
//    "metadata": {"author": "...", "description": "...", "version": "...", "license": "...",
//                 "creator_defined": {"key": "value", ...}}}
//
// dtype is one of float32, float16, double, int32 (an int32 feature may stand for an int64
// tensor of the graph; values are converted). A feature may add "shape_range": [[lo, hi], ...]
// (hi -1 meaning unbounded) for a flexible shape; its "shape" is then the default.
//
// Compiling checks model.json against the graph and copies the package into a new ".mlmodelc"
// folder in a temporary location, which the caller moves where it wants. Loading opens a compiled
// folder with a configuration whose compute units choose between the CPU and the Neural Engine
// device; both run on the CPU here. Errors come back as ErrorRef records (see error.h); the
// fault switches of faults.h can make compiling, loading and predicting fail, stall or hang.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/error.h"
#include "platform/coreml/multi_array.h"

namespace zelkor::coreml {

// Compute units, with Core ML's numeric values.
enum class ComputeUnits : int64_t {
  kCPUOnly = 0,
  kCPUAndGPU = 1,
  kAll = 2,
  kCPUAndNeuralEngine = 3,
};

struct ModelConfiguration {
  ComputeUnits compute_units = ComputeUnits::kAll;
};

struct PredictionOptions {
  // Kept for callers that set it; every prediction runs on the CPU here.
  bool uses_cpu_only = false;
};

enum class ShapeConstraintType : int32_t { kUnspecified = 1, kEnumerated = 2, kRange = 3 };

struct MultiArrayConstraint {
  MultiArrayDataType data_type = MultiArrayDataType::kFloat32;
  std::vector<int64_t> shape;
  ShapeConstraintType shape_constraint_type = ShapeConstraintType::kUnspecified;
  // Per dimension (lower, upper); upper -1 is unbounded. Empty unless the type is kRange.
  std::vector<std::pair<int64_t, int64_t>> size_ranges;
  // The range of dimension `i`: the declared range, or (shape[i], shape[i]).
  std::pair<int64_t, int64_t> SizeRangeForDimension(size_t i) const;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::kMultiArray;
  bool is_optional = false;
  MultiArrayConstraint multi_array_constraint;
};

// Metadata keys, as Core ML names them.
inline constexpr char kModelAuthorKey[] = "MLModelAuthorKey";
inline constexpr char kModelDescriptionKey[] = "MLModelDescriptionKey";
inline constexpr char kModelVersionStringKey[] = "MLModelVersionStringKey";
inline constexpr char kModelLicenseKey[] = "MLModelLicenseKey";
inline constexpr char kModelCreatorDefinedKey[] = "MLModelCreatorDefinedKey";

struct ModelDescription {
  std::map<std::string, FeatureDescription> input_descriptions_by_name;
  std::map<std::string, FeatureDescription> output_descriptions_by_name;
  // The four text entries under their keys (absent ones left out).
  std::map<std::string, std::string> metadata;
  // The entries under kModelCreatorDefinedKey.
  std::map<std::string, std::string> creator_defined;
};

enum class ComputeDeviceKind { kCPU, kGPU, kNeuralEngine };
struct ComputeDevice {
  ComputeDeviceKind kind = ComputeDeviceKind::kCPU;
  // Neural Engine devices report their core count; 0 otherwise.
  int64_t total_core_count = 0;
};

// The devices Core ML could use: the CPU and a Neural Engine device (which runs on the CPU).
// With ZELKOR_COREML_NO_NEURAL_ENGINE set (not empty, not "0") only the CPU is listed.
std::vector<ComputeDevice> AvailableComputeDevices();

class Model;
using ModelRef = std::shared_ptr<Model>;

// An opened model without the network loaded: a compiled folder, or a single-file model held in
// memory (its specification).
class ModelAsset {
 public:
  // Opens the compiled folder at `path`, checking model.json against the graph.
  static std::shared_ptr<ModelAsset> FromPath(const std::string& path, ErrorRef* error);
  // A single-file model's bytes (an ONNX graph carrying its model.json under the metadata key
  // "model.json"), checked like a package; nothing is written to disk.
  static std::shared_ptr<ModelAsset> FromSpecificationData(const std::string& bytes, ErrorRef* error);
  const ModelDescription& model_description() const { return description_; }
  const std::string& path() const { return path_; }

 private:
  friend class Model;
  std::string path_;
  std::shared_ptr<const std::string> specification_;  // set for an in-memory model
  ModelDescription description_;
};

class Model {
 public:
  using LoadHandler = std::function<void(ModelRef, ErrorRef)>;
  using CompileHandler = std::function<void(std::string, ErrorRef)>;
  using PredictHandler = std::function<void(FeatureProviderRef, ErrorRef)>;

  // Compiles the package at `source` (or a single-file model: an ONNX graph carrying its
  // model.json in its metadata) into a new folder "<stem>.mlmodelc" in a temporary location and
  // returns its path; on failure returns "" and sets `*error`. The compiled folder holds the
  // graph as "model.espresso.weights" and "model.json".
  static std::string CompileModel(const std::string& source, ErrorRef* error);
  // The same on another thread; `handler` runs once there.
  static void CompileModel(const std::string& source, CompileHandler handler);

  // Loads a compiled folder; null with `*error` set on failure.
  static ModelRef Load(const std::string& path, const ModelConfiguration& configuration, ErrorRef* error);
  static ModelRef Load(const std::string& path, ErrorRef* error) { return Load(path, ModelConfiguration{}, error); }
  // Loads an asset (in memory, or its compiled folder).
  static ModelRef Load(const ModelAsset& asset, const ModelConfiguration& configuration, ErrorRef* error);
  // The same on another thread; `handler` runs once there.
  static void Load(std::shared_ptr<const ModelAsset> asset, const ModelConfiguration& configuration,
                   LoadHandler handler);
  // The same on another thread; `handler` runs once there.
  static void LoadContents(const std::string& path, const ModelConfiguration& configuration, LoadHandler handler);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelDescription& model_description() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  const std::string& path() const { return path_; }

  // Runs the network on `input`. Every input of the description must be present as a
  // multi-array of its dtype and of an allowed shape (any strides); outputs come back as dense
  // multi-arrays of the description's dtypes. Null with `*error` set on failure. Thread-safe.
  FeatureProviderRef Predict(const FeatureProvider& input, const PredictionOptions& options, ErrorRef* error) const;
  FeatureProviderRef Predict(const FeatureProvider& input, ErrorRef* error) const {
    return Predict(input, PredictionOptions{}, error);
  }
  // The same on another thread; the model stays alive until `handler` has run.
  void Predict(FeatureProviderRef input, const PredictionOptions& options, PredictHandler handler) const;
  void Predict(FeatureProviderRef input, PredictHandler handler) const {
    Predict(std::move(input), PredictionOptions{}, std::move(handler));
  }
  // One prediction per item, in order; the first failure ends the batch.
  BatchProviderRef PredictBatch(const BatchProvider& inputs, const PredictionOptions& options, ErrorRef* error) const;

  // The opened graph; defined and used inside the layer only.
  struct Impl;

 private:
  Model() = default;
  std::string path_;
  ModelConfiguration configuration_;
  ModelDescription description_;
  std::unique_ptr<Impl> impl_;
  std::weak_ptr<Model> self_;
};

}  // namespace zelkor::coreml
