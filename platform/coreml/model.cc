// Core ML models run through ONNX Runtime.
#include "platform/coreml/model.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "platform/coreml/event_log.h"
#include "platform/coreml/faults.h"

namespace zelkor::coreml {
namespace fs = std::filesystem;
namespace {

constexpr char kGraphFile[] = "model.onnx";
// A compiled folder names its graph as the platform's compiler names its weights.
constexpr char kCompiledGraphFile[] = "model.espresso.weights";
constexpr char kDescriptionFile[] = "model.json";
// A single-file model keeps its model.json under this key of the graph's metadata.
constexpr char kDescriptionMetadataKey[] = "model.json";
constexpr uintmax_t kMaxDescriptionBytes = 1 << 20;

// One runtime environment for the process. Never destroyed: completion threads may still run
// a session while the process exits.
Ort::Env& Environment() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "zelkor-coreml");
  return *env;
}

ErrorRef Fail(ModelErrorCode code, const std::string& text) { return Error::Make(code, text); }

// A configuration for the CPU and the Neural Engine needs a Neural Engine listed.
ErrorRef CheckComputeUnits(const ModelConfiguration& configuration) {
  if (configuration.compute_units != ComputeUnits::kCPUAndNeuralEngine) return nullptr;
  for (const ComputeDevice& device : AvailableComputeDevices()) {
    if (device.kind == ComputeDeviceKind::kNeuralEngine) return nullptr;
  }
  return Fail(ModelErrorCode::kGeneric, "The compute units ask for the Neural Engine, but no Neural Engine is available.");
}

bool ParseShape(const nlohmann::json& j, std::vector<int64_t>* shape) {
  if (!j.is_array() || j.empty() || j.size() > 16) return false;
  for (const auto& d : j) {
    if (!d.is_number_integer() || d.get<int64_t>() <= 0) return false;
    shape->push_back(d.get<int64_t>());
  }
  return true;
}

ErrorRef ParseFeatures(const nlohmann::json& list, const char* what,
                       std::map<std::string, FeatureDescription>* out) {
  if (!list.is_array() || list.empty()) {
    return Fail(ModelErrorCode::kIO, std::string("model.json needs a non-empty \"") + what + "\" list");
  }
  for (const auto& f : list) {
    FeatureDescription d;
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty()) {
      return Fail(ModelErrorCode::kIO, std::string("model.json: a feature in \"") + what + "\" has no name");
    }
    d.name = f["name"].get<std::string>();
    auto& c = d.multi_array_constraint;
    if (!f.contains("dtype") || !f["dtype"].is_string() || !ParseDataType(f["dtype"].get<std::string>(), &c.data_type)) {
      return Fail(ModelErrorCode::kIO, "model.json: feature " + d.name + " has no valid dtype");
    }
    if (!f.contains("shape") || !ParseShape(f["shape"], &c.shape)) {
      return Fail(ModelErrorCode::kIO, "model.json: feature " + d.name + " has no valid shape");
    }
    if (f.contains("shape_range")) {
      const auto& r = f["shape_range"];
      bool ok = r.is_array() && r.size() == c.shape.size();
      for (size_t i = 0; ok && i < r.size(); ++i) {
        ok = r[i].is_array() && r[i].size() == 2 && r[i][0].is_number_integer() && r[i][1].is_number_integer();
        if (!ok) break;
        const int64_t lo = r[i][0].get<int64_t>(), hi = r[i][1].get<int64_t>();
        ok = lo >= 1 && (hi == -1 || hi >= lo) && c.shape[i] >= lo && (hi == -1 || c.shape[i] <= hi);
        c.size_ranges.emplace_back(lo, hi);
      }
      if (!ok) return Fail(ModelErrorCode::kIO, "model.json: feature " + d.name + " has an invalid shape_range");
      c.shape_constraint_type = ShapeConstraintType::kRange;
    }
    if (!out->emplace(d.name, d).second) {
      return Fail(ModelErrorCode::kIO, "model.json: feature " + d.name + " is declared twice");
    }
  }
  return nullptr;
}

// The graph file of a folder: a compiled folder names it kCompiledGraphFile, a package kGraphFile.
fs::path GraphFileOf(const fs::path& dir) {
  struct stat st;
  if (::lstat((dir / kCompiledGraphFile).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir / kCompiledGraphFile;
  return dir / kGraphFile;
}

ErrorRef ParseDescription(const std::string& text, const std::string& where, ModelDescription* description) {
  if (text.size() > kMaxDescriptionBytes) return Fail(ModelErrorCode::kIO, "model.json is too large: " + where);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(ModelErrorCode::kIO, "model.json is not a JSON object: " + where);
  }
  if (ErrorRef e = ParseFeatures(j.value("inputs", nlohmann::json()), "inputs", &description->input_descriptions_by_name)) return e;
  if (ErrorRef e = ParseFeatures(j.value("outputs", nlohmann::json()), "outputs", &description->output_descriptions_by_name)) return e;
  if (j.contains("metadata") && j["metadata"].is_object()) {
    const auto& m = j["metadata"];
    const std::pair<const char*, const char*> keys[] = {{"author", kModelAuthorKey},
                                                        {"description", kModelDescriptionKey},
                                                        {"version", kModelVersionStringKey},
                                                        {"license", kModelLicenseKey}};
    for (const auto& [field, key] : keys) {
      if (m.contains(field) && m[field].is_string()) description->metadata[key] = m[field].get<std::string>();
    }
    if (m.contains("creator_defined") && m["creator_defined"].is_object()) {
      for (const auto& [k, v] : m["creator_defined"].items()) {
        description->creator_defined[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
  }
  return nullptr;
}

ErrorRef ReadDescription(const fs::path& dir, ModelDescription* description) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Fail(ModelErrorCode::kIO, "Model package is not a folder: " + dir.string());
  }
  for (const fs::path& file : {GraphFileOf(dir), dir / kDescriptionFile}) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(ModelErrorCode::kIO, "Model package has no regular file " + file.filename().string() + ": " + dir.string());
    }
  }
  if (fs::file_size(dir / kDescriptionFile, ec) > kMaxDescriptionBytes) {
    return Fail(ModelErrorCode::kIO, "model.json is too large: " + dir.string());
  }
  std::ifstream in(dir / kDescriptionFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseDescription(text, dir.string(), description);
}

// The graph element types a feature's dtype may stand for.
bool DtypeMatches(MultiArrayDataType type, ONNXTensorElementDataType graph) {
  switch (type) {
    case MultiArrayDataType::kFloat32: return graph == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case MultiArrayDataType::kFloat16: return graph == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case MultiArrayDataType::kDouble: return graph == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case MultiArrayDataType::kInt32:
      return graph == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 || graph == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
  return false;
}

struct GraphFeature {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;  // -1 for a dynamic dimension
};

ErrorRef CheckFeature(const char* what, const FeatureDescription& d, const GraphFeature& g) {
  const auto& c = d.multi_array_constraint;
  auto mismatch = [&](const std::string& why) {
    return Fail(ModelErrorCode::kGeneric, std::string("model.json disagrees with the graph: ") + what + " " + d.name + " " + why);
  };
  if (!DtypeMatches(c.data_type, g.type)) {
    return mismatch(std::string("is declared ") + DataTypeName(c.data_type) + " but the graph has element type " +
                    std::to_string(static_cast<int>(g.type)));
  }
  int64_t count = 1;
  for (int64_t v : c.shape) count *= v;
  if (g.shape.empty()) {
    if (count == 1 && c.shape_constraint_type != ShapeConstraintType::kRange) return nullptr;
    return mismatch("is a scalar in the graph");
  }
  if (g.shape.size() != c.shape.size()) {
    return mismatch("has rank " + std::to_string(c.shape.size()) + " but the graph has rank " + std::to_string(g.shape.size()));
  }
  for (size_t i = 0; i < g.shape.size(); ++i) {
    if (g.shape[i] < 0) continue;
    const auto range = c.SizeRangeForDimension(i);
    if (range.first != g.shape[i] || range.second != g.shape[i]) {
      return mismatch("dimension " + std::to_string(i) + " disagrees with the graph's " + std::to_string(g.shape[i]));
    }
  }
  return nullptr;
}

}  // namespace

std::pair<int64_t, int64_t> MultiArrayConstraint::SizeRangeForDimension(size_t i) const {
  if (shape_constraint_type == ShapeConstraintType::kRange && i < size_ranges.size()) return size_ranges[i];
  if (i < shape.size()) return {shape[i], shape[i]};
  return {0, 0};
}

std::vector<ComputeDevice> AvailableComputeDevices() {
  std::vector<ComputeDevice> devices{{ComputeDeviceKind::kCPU, 0}};
  const char* off = std::getenv("ZELKOR_COREML_NO_NEURAL_ENGINE");
  if (!(off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0)) {
    devices.push_back({ComputeDeviceKind::kNeuralEngine, 16});
  }
  return devices;
}

struct Model::Impl {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> input_names, output_names;
  std::map<std::string, GraphFeature> graph_inputs, graph_outputs;
};

namespace {

// Opens the graph and checks the description against it. `optimize` false keeps the check cheap
// (compiling and opening assets only need the check, not a fast session).
Ort::SessionOptions GraphOptions(bool optimize) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetGraphOptimizationLevel(optimize ? GraphOptimizationLevel::ORT_ENABLE_ALL
                                             : GraphOptimizationLevel::ORT_DISABLE_ALL);
  return options;
}

// Opens the graph of a folder, or of a single-file model's bytes when `bytes` is set.
ErrorRef OpenGraph(const fs::path& dir, const std::string* bytes, const ModelDescription& description, bool optimize,
                   Model::Impl* impl) {
  try {
    Ort::SessionOptions options = GraphOptions(optimize);
    impl->session = bytes != nullptr
                        ? std::make_unique<Ort::Session>(Environment(), bytes->data(), bytes->size(), options)
                        : std::make_unique<Ort::Session>(Environment(), GraphFileOf(dir).c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    auto read = [&](bool inputs) {
      const size_t n = inputs ? impl->session->GetInputCount() : impl->session->GetOutputCount();
      for (size_t i = 0; i < n; ++i) {
        std::string name = (inputs ? impl->session->GetInputNameAllocated(i, allocator)
                                   : impl->session->GetOutputNameAllocated(i, allocator)).get();
        Ort::TypeInfo info = inputs ? impl->session->GetInputTypeInfo(i) : impl->session->GetOutputTypeInfo(i);
        GraphFeature g;
        if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
          auto t = info.GetTensorTypeAndShapeInfo();
          g.type = t.GetElementType();
          g.shape = t.GetShape();
        }
        (inputs ? impl->input_names : impl->output_names).push_back(name);
        (inputs ? impl->graph_inputs : impl->graph_outputs)[name] = g;
      }
    };
    read(true);
    read(false);
  } catch (const Ort::Exception& e) {
    return Fail(ModelErrorCode::kIO, std::string("Cannot open the model graph: ") + e.what());
  }
  const std::pair<const char*, std::pair<const std::map<std::string, FeatureDescription>*,
                                         const std::map<std::string, GraphFeature>*>>
      sides[] = {{"input", {&description.input_descriptions_by_name, &impl->graph_inputs}},
                 {"output", {&description.output_descriptions_by_name, &impl->graph_outputs}}};
  for (const auto& [what, maps] : sides) {
    const auto& [declared, graph] = maps;
    for (const auto& [name, d] : *declared) {
      auto it = graph->find(name);
      if (it == graph->end()) {
        return Fail(ModelErrorCode::kGeneric, std::string("model.json disagrees with the graph: the graph has no ") + what + " " + name);
      }
      if (ErrorRef e = CheckFeature(what, d, it->second)) return e;
    }
    for (const auto& [name, g] : *graph) {
      if (!declared->count(name)) {
        return Fail(ModelErrorCode::kGeneric, std::string("model.json disagrees with the graph: ") + what + " " + name + " is not declared");
      }
    }
  }
  return nullptr;
}

// The description a single-file model carries in its graph's metadata.
ErrorRef ReadEmbeddedDescription(const std::string& bytes, const std::string& where, ModelDescription* description,
                                 std::string* json_text = nullptr) {
  std::string text;
  try {
    Ort::SessionOptions options = GraphOptions(false);
    Ort::Session session(Environment(), bytes.data(), bytes.size(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::ModelMetadata metadata = session.GetModelMetadata();
    Ort::AllocatedStringPtr value = metadata.LookupCustomMetadataMapAllocated(kDescriptionMetadataKey, allocator);
    if (!value) return Fail(ModelErrorCode::kIO, "Model file has no model.json in its metadata: " + where);
    text = value.get();
  } catch (const Ort::Exception& e) {
    return Fail(ModelErrorCode::kIO, std::string("Cannot open the model graph: ") + e.what());
  }
  if (json_text != nullptr) *json_text = text;
  return ParseDescription(text, where, description);
}

// A regular file's bytes, read without opening anything else.
ErrorRef ReadModelFile(const fs::path& path, std::string* bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(ModelErrorCode::kIO, "Model file is not a regular file: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  bytes->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return Fail(ModelErrorCode::kIO, "Cannot read the model file: " + path.string());
  return nullptr;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const auto status = entry.symlink_status();
    const fs::path target = to / entry.path().filename();
    if (fs::is_directory(status)) {
      CopyTree(entry.path(), target);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), target);
    } else {
      throw std::runtime_error("unsupported entry in model package: " + entry.path().string());
    }
  }
}

const char* UnitsName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::kCPUOnly: return "cpu_only";
    case ComputeUnits::kCPUAndGPU: return "cpu_and_gpu";
    case ComputeUnits::kAll: return "all";
    case ComputeUnits::kCPUAndNeuralEngine: return "cpu_and_neural_engine";
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<ModelAsset> ModelAsset::FromPath(const std::string& path, ErrorRef* error) {
  auto asset = std::shared_ptr<ModelAsset>(new ModelAsset());
  asset->path_ = path;
  Model::Impl impl;
  ErrorRef e = ReadDescription(path, &asset->description_);
  if (!e) e = OpenGraph(path, nullptr, asset->description_, false, &impl);
  if (e) {
    SetError(error, e);
    return nullptr;
  }
  return asset;
}

std::string Model::CompileModel(const std::string& source, ErrorRef* error) {
  LogEvent(kEventSubsystem, "compiler", "compile.begin path=" + source);
  auto failed = [&](ErrorRef e) {
    LogEvent(kEventSubsystem, "compiler", "compile.failed path=" + source + " error=" + e->Description(), EventLevel::kError);
    SetError(error, std::move(e));
    return std::string();
  };
  if (ErrorRef e = ApplyFault(FaultOp::kCompile)) return failed(e);
  ModelDescription description;
  Impl impl;
  std::error_code ec;
  const bool single_file = fs::is_regular_file(source, ec);
  std::string bytes, json_text;
  ErrorRef e;
  if (single_file) {
    e = ReadModelFile(source, &bytes);
    if (!e) e = ReadEmbeddedDescription(bytes, source, &description, &json_text);
    if (!e) e = OpenGraph(source, &bytes, description, false, &impl);
  } else {
    e = ReadDescription(source, &description);
    if (!e) e = OpenGraph(source, nullptr, description, false, &impl);
  }
  if (e) return failed(e);
  std::string stem = fs::path(source).lexically_normal().filename().stem().string();
  if (stem.empty()) stem = "model";
  std::string folder = (fs::temp_directory_path() / "zelkor-coreml-compile-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return failed(Fail(ModelErrorCode::kIO, "Cannot create a folder for the compiled model: " + std::string(std::strerror(errno))));
  }
  const fs::path compiled = fs::path(folder) / (stem + ".mlmodelc");
  try {
    if (single_file) {
      fs::create_directory(compiled);
      std::ofstream(compiled / kCompiledGraphFile, std::ios::binary) << bytes;
      std::ofstream(compiled / kDescriptionFile, std::ios::binary) << json_text;
    } else {
      CopyTree(source, compiled);
      if (fs::exists(compiled / kGraphFile)) fs::rename(compiled / kGraphFile, compiled / kCompiledGraphFile);
    }
  } catch (const std::exception& ex) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return failed(Fail(ModelErrorCode::kIO, std::string("Cannot copy the model package: ") + ex.what()));
  }
  LogEvent(kEventSubsystem, "compiler", "compile.end path=" + source + " compiled=" + compiled.string());
  return compiled.string();
}

void Model::CompileModel(const std::string& source, CompileHandler handler) {
  std::thread([source, handler = std::move(handler)] {
    ErrorRef error;
    std::string compiled = CompileModel(source, &error);
    handler(compiled, error);
  }).detach();
}

Model::~Model() = default;

ModelRef Model::Load(const std::string& path, const ModelConfiguration& configuration, ErrorRef* error) {
  LogEvent(kEventSubsystem, "loader", std::string("load.begin path=") + path + " compute_units=" + UnitsName(configuration.compute_units));
  auto failed = [&](ErrorRef e) {
    LogEvent(kEventSubsystem, "loader", "load.failed path=" + path + " error=" + e->Description(), EventLevel::kError);
    SetError(error, std::move(e));
    return ModelRef();
  };
  if (ErrorRef e = ApplyFault(FaultOp::kLoad)) return failed(e);
  if (ErrorRef e = CheckComputeUnits(configuration)) return failed(e);
  ModelRef model(new Model());
  model->path_ = path;
  model->configuration_ = configuration;
  model->impl_ = std::make_unique<Impl>();
  ErrorRef e = ReadDescription(path, &model->description_);
  if (!e) e = OpenGraph(path, nullptr, model->description_, true, model->impl_.get());
  if (e) return failed(e);
  model->self_ = model;
  LogEvent(kEventSubsystem, "loader", "load.end path=" + path);
  return model;
}

std::shared_ptr<ModelAsset> ModelAsset::FromSpecificationData(const std::string& bytes, ErrorRef* error) {
  auto asset = std::shared_ptr<ModelAsset>(new ModelAsset());
  asset->specification_ = std::make_shared<const std::string>(bytes);
  Model::Impl impl;
  ErrorRef e = ReadEmbeddedDescription(bytes, "(in memory)", &asset->description_);
  if (!e) e = OpenGraph("", asset->specification_.get(), asset->description_, false, &impl);
  if (e) {
    SetError(error, e);
    return nullptr;
  }
  return asset;
}

ModelRef Model::Load(const ModelAsset& asset, const ModelConfiguration& configuration, ErrorRef* error) {
  if (!asset.specification_) return Load(asset.path(), configuration, error);
  LogEvent(kEventSubsystem, "loader", std::string("load.begin asset compute_units=") + UnitsName(configuration.compute_units));
  auto failed = [&](ErrorRef e) {
    LogEvent(kEventSubsystem, "loader", "load.failed asset error=" + e->Description(), EventLevel::kError);
    SetError(error, std::move(e));
    return ModelRef();
  };
  if (ErrorRef e = ApplyFault(FaultOp::kLoad)) return failed(e);
  if (ErrorRef e = CheckComputeUnits(configuration)) return failed(e);
  ModelRef model(new Model());
  model->configuration_ = configuration;
  model->description_ = asset.model_description();
  model->impl_ = std::make_unique<Impl>();
  if (ErrorRef e = OpenGraph("", asset.specification_.get(), model->description_, true, model->impl_.get())) {
    return failed(e);
  }
  model->self_ = model;
  LogEvent(kEventSubsystem, "loader", "load.end asset");
  return model;
}

void Model::Load(std::shared_ptr<const ModelAsset> asset, const ModelConfiguration& configuration, LoadHandler handler) {
  std::thread([asset = std::move(asset), configuration, handler = std::move(handler)] {
    ErrorRef error;
    ModelRef model = asset ? Load(*asset, configuration, &error) : nullptr;
    if (!asset) error = Fail(ModelErrorCode::kIO, "Model asset is null.");
    handler(std::move(model), std::move(error));
  }).detach();
}

void Model::LoadContents(const std::string& path, const ModelConfiguration& configuration, LoadHandler handler) {
  std::thread([path, configuration, handler = std::move(handler)] {
    ErrorRef error;
    ModelRef model = Load(path, configuration, &error);
    handler(std::move(model), std::move(error));
  }).detach();
}

namespace {

bool ShapeAllowed(const MultiArrayConstraint& c, const std::vector<int64_t>& shape) {
  if (shape.size() != c.shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto [lo, hi] = c.SizeRangeForDimension(i);
    if (shape[i] < lo || (hi != -1 && shape[i] > hi)) return false;
  }
  return true;
}

std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

FeatureProviderRef Model::Predict(const FeatureProvider& input, const PredictionOptions&, ErrorRef* error) const {
  if (ErrorRef e = ApplyFault(FaultOp::kPredict)) {
    SetError(error, e);
    return nullptr;
  }
  std::vector<Ort::Value> tensors;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<const char*> input_names;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  for (const std::string& name : impl_->input_names) {
    const FeatureDescription& d = description_.input_descriptions_by_name.at(name);
    const GraphFeature& g = impl_->graph_inputs.at(name);
    FeatureValueRef value = input.FeatureValueForName(name);
    if (!value) {
      SetError(error, Fail(ModelErrorCode::kFeatureType, "Feature " + name + " is required but not specified."));
      return nullptr;
    }
    const MultiArrayRef& array = value->multi_array_value();
    if (value->type() != FeatureType::kMultiArray || !array) {
      SetError(error, Fail(ModelErrorCode::kFeatureType, "Feature " + name + " must be a multi-array."));
      return nullptr;
    }
    if (array->data_type() != d.multi_array_constraint.data_type) {
      SetError(error, Fail(ModelErrorCode::kFeatureType,
                           "Feature " + name + " has data type " + DataTypeName(array->data_type()) + ", the model expects " +
                               DataTypeName(d.multi_array_constraint.data_type) + "."));
      return nullptr;
    }
    if (!ShapeAllowed(d.multi_array_constraint, array->shape())) {
      SetError(error, Fail(ModelErrorCode::kFeatureType,
                           "Feature " + name + " has shape " + ShapeText(array->shape()) + ", the model expects " +
                               ShapeText(d.multi_array_constraint.shape) + "."));
      return nullptr;
    }
    std::vector<uint8_t> bytes = array->DenseBytes();
    ONNXTensorElementDataType type = g.type;
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      std::vector<uint8_t> wide(static_cast<size_t>(array->count()) * 8);
      for (int64_t i = 0; i < array->count(); ++i) {
        int32_t v;
        std::memcpy(&v, bytes.data() + i * 4, 4);
        const int64_t w = v;
        std::memcpy(wide.data() + i * 8, &w, 8);
      }
      bytes = std::move(wide);
    }
    std::vector<int64_t> shape = g.shape.empty() ? std::vector<int64_t>{} : array->shape();
    buffers.push_back(std::move(bytes));
    tensors.push_back(Ort::Value::CreateTensor(memory, buffers.back().data(), buffers.back().size(), shape.data(),
                                               shape.size(), type));
    input_names.push_back(name.c_str());
  }
  std::vector<const char*> output_names;
  for (const std::string& name : impl_->output_names) output_names.push_back(name.c_str());
  std::vector<Ort::Value> outputs;
  try {
    outputs = impl_->session->Run(Ort::RunOptions{nullptr}, input_names.data(), tensors.data(), tensors.size(),
                                  output_names.data(), output_names.size());
  } catch (const Ort::Exception& e) {
    SetError(error, Fail(ModelErrorCode::kGeneric, std::string("Prediction failed: ") + e.what()));
    return nullptr;
  }
  std::map<std::string, FeatureValueRef> values;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& name = impl_->output_names[i];
    const FeatureDescription& d = description_.output_descriptions_by_name.at(name);
    auto info = outputs[i].GetTensorTypeAndShapeInfo();
    std::vector<int64_t> shape = info.GetShape();
    if (shape.empty()) shape = {1};
    ErrorRef e;
    MultiArrayRef array = MultiArray::Make(shape, d.multi_array_constraint.data_type, &e);
    if (!array) {
      SetError(error, Fail(ModelErrorCode::kGeneric, "Output " + name + " has an unusable shape " + ShapeText(shape)));
      return nullptr;
    }
    const size_t n = info.GetElementCount();
    if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      const int64_t* src = outputs[i].GetTensorData<int64_t>();
      auto* dst = static_cast<int32_t*>(array->data_pointer());
      for (size_t k = 0; k < n; ++k) dst[k] = static_cast<int32_t>(src[k]);
    } else {
      std::memcpy(array->data_pointer(), outputs[i].GetTensorRawData(), n * ElementSize(array->data_type()));
    }
    values[name] = FeatureValue::WithMultiArray(std::move(array));
  }
  return DictionaryFeatureProvider::Make(std::move(values), error);
}

void Model::Predict(FeatureProviderRef input, const PredictionOptions& options, PredictHandler handler) const {
  ModelRef self = self_.lock();
  std::thread([self, input = std::move(input), options, handler = std::move(handler)] {
    ErrorRef error;
    FeatureProviderRef output = input ? self->Predict(*input, options, &error) : nullptr;
    if (!input) error = Fail(ModelErrorCode::kFeatureType, "Prediction input is null.");
    handler(std::move(output), std::move(error));
  }).detach();
}

BatchProviderRef Model::PredictBatch(const BatchProvider& inputs, const PredictionOptions& options, ErrorRef* error) const {
  std::vector<FeatureProviderRef> results;
  for (int64_t i = 0; i < inputs.count(); ++i) {
    FeatureProviderRef item = inputs.FeaturesAtIndex(i);
    FeatureProviderRef out = item ? Predict(*item, options, error) : nullptr;
    if (!out) {
      if (!item) SetError(error, Fail(ModelErrorCode::kFeatureType, "Batch item " + std::to_string(i) + " is null."));
      return nullptr;
    }
    results.push_back(std::move(out));
  }
  return std::make_shared<ArrayBatchProvider>(std::move(results));
}

}  // namespace zelkor::coreml
