#include "reranker/learning_cv/temporal_learning_cv_coreml.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "coreml_runtime/compiled_cache.h"
#include "coreml_runtime/initialization_lock.h"
#include "platform/coreml/model.h"

namespace learning_cv {
namespace {

namespace coreml = zelkor::coreml;
namespace fs = std::filesystem;

constexpr const char* kOutputNames[] = {"logits", "frame_embeddings", "change_logits", "attention"};

void require(bool condition, const std::string& text) {
  if (!condition) throw std::runtime_error("LEARNING_CV_COREML: " + text);
}

std::string message(const coreml::ErrorRef& error) {
  return error ? error->Description() : std::string("unknown Core ML error");
}

bool is_fp32_array(const coreml::FeatureDescription* feature) {
  return feature != nullptr && feature->type == coreml::FeatureType::kMultiArray &&
         feature->multi_array_constraint.data_type == coreml::MultiArrayDataType::kFloat32;
}

const coreml::FeatureDescription* find(const std::map<std::string, coreml::FeatureDescription>& features,
                                       const std::string& name) {
  const auto it = features.find(name);
  return it == features.end() ? nullptr : &it->second;
}

void validate_model(const coreml::ModelDescription& description, int32_t max_frames, int32_t image_size,
                    int32_t classes) {
  const std::pair<const char*, std::string> contract[] = {
      {"vorn_r5.learning_cv.schema", "temporal-cpu-fp32-v1"},
      {"vorn_r5.learning_cv.precision", "float32"},
      {"vorn_r5.learning_cv.transitions", "padded_last"},
      {"vorn_r5.learning_cv.max_frames", std::to_string(max_frames)},
      {"vorn_r5.learning_cv.image_size", std::to_string(image_size)},
      {"vorn_r5.learning_cv.classes", std::to_string(classes)},
  };
  for (const auto& [key, expected] : contract) {
    const auto it = description.creator_defined.find(key);
    require(it != description.creator_defined.end() && it->second == expected,
            std::string("model contract mismatch: ") + key);
  }
  require(description.input_descriptions_by_name.size() == 1, "expected one input");
  const coreml::FeatureDescription* frames = find(description.input_descriptions_by_name, "frames");
  require(is_fp32_array(frames), "frames must be an FP32 multi-array");
  const coreml::MultiArrayConstraint& constraint = frames->multi_array_constraint;
  const std::vector<int64_t>& shape = constraint.shape;
  require(shape.size() == 5 && shape[0] == 1 && shape[2] == 3 && shape[3] == image_size && shape[4] == image_size,
          "expected [1,T,3,H,W] input");
  require(constraint.shape_constraint_type == coreml::ShapeConstraintType::kRange &&
              constraint.size_ranges.size() == 5,
          "expected bounded temporal input");
  // Ranges as (location, length): the first allowed size and how many sizes follow it.
  for (size_t d = 0; d < 5; ++d) {
    const auto [lower, upper] = constraint.SizeRangeForDimension(d);
    const int64_t length = upper < 0 ? -1 : upper - lower + 1;
    const bool ok = d == 1 ? lower == 1 && length == max_frames : lower == shape[d] && length == 1;
    require(ok, "input shape range mismatch");
  }
  require(description.output_descriptions_by_name.size() == 4, "expected four outputs");
  for (const char* name : kOutputNames) {
    require(is_fp32_array(find(description.output_descriptions_by_name, name)),
            std::string("output must be FP32: ") + name);
  }
}

}  // namespace

struct TemporalLearningCvCoreMl::State {
  coreml::ModelRef model;
  int32_t image_size = 0;
  int32_t classes = 0;
};

TemporalLearningCvCoreMl::TemporalLearningCvCoreMl() : state_(std::make_unique<State>()) {}
TemporalLearningCvCoreMl::~TemporalLearningCvCoreMl() = default;

void TemporalLearningCvCoreMl::load(const std::string& model_path, int32_t max_frames, int32_t image_size,
                                    int32_t classes, const std::string& compiled_cache_dir, const Log& log) {
  auto lease = std::make_shared<coreml_runtime::InitializationLockLease>("vorn_r5_learning_cv", log);
  lease->acquire();
  coreml::ModelConfiguration configuration;
  configuration.compute_units = coreml::ComputeUnits::kCPUOnly;
  const fs::path cache = compiled_cache_dir.empty()
                             ? lease->path().parent_path() / "LearningCV" / "CompiledModels"
                             : fs::path(compiled_cache_dir);

  coreml_compiled_cache::Callbacks callbacks;
  callbacks.compile = [](const fs::path& source, const fs::path& destination) {
    coreml::ErrorRef error;
    const std::string compiled = coreml::Model::CompileModel(source.string(), &error);
    require(!compiled.empty(), "compile failed: " + message(error));
    std::error_code ec;
    fs::rename(compiled, destination, ec);
    require(!ec, "persist failed: " + ec.message());
    fs::remove(fs::path(compiled).parent_path(), ec);
  };
  callbacks.verify = [](const fs::path& compiled) {
    coreml::ErrorRef error;
    require(coreml::ModelAsset::FromPath(compiled.string(), &error) != nullptr,
            "invalid compiled asset: " + message(error));
  };
  callbacks.log = [log](bool, const std::string& line) {
    if (log) log(line);
  };
  const coreml_compiled_cache::Model prepared = coreml_compiled_cache::prepare(model_path, cache, callbacks);

  coreml::ErrorRef error;
  coreml::ModelRef model = coreml::Model::Load(prepared.compiled_model.string(), configuration, &error);
  require(model != nullptr, "load failed: " + message(error));
  validate_model(model->model_description(), max_frames, image_size, classes);
  state_->model = std::move(model);
  state_->image_size = image_size;
  state_->classes = classes;
  if (log) {
    log("[LearningCV] loaded backend=coreml_cpu_fp32 compute_units=cpu_only source=" + model_path +
        " compiled=" + prepared.compiled_model.string() + " cache_hit=" + (prepared.cache_hit ? "true" : "false"));
  }
}

std::vector<std::vector<float>> TemporalLearningCvCoreMl::predict(const std::vector<float>& input,
                                                                  int32_t frames) const {
  const int64_t s = state_->image_size;
  const int64_t n = frames;
  coreml::ErrorRef error;
  coreml::MultiArrayRef array = coreml::MultiArray::Wrap(
      const_cast<float*>(input.data()), {1, n, 3, s, s}, coreml::MultiArrayDataType::kFloat32,
      {n * 3 * s * s, 3 * s * s, s * s, s, 1}, nullptr, &error);
  require(array != nullptr, "input allocation failed: " + message(error));
  auto provider =
      coreml::DictionaryFeatureProvider::Make({{"frames", coreml::FeatureValue::WithMultiArray(array)}}, &error);
  require(provider != nullptr, "input provider failed: " + message(error));
  const coreml::FeatureProviderRef result = state_->model->Predict(*provider, &error);
  require(result != nullptr, "prediction failed: " + message(error));

  const std::vector<int64_t> shapes[] = {{1, state_->classes}, {1, n, 128}, {1, n}, {1, n}};
  std::vector<std::vector<float>> outputs;
  for (size_t k = 0; k < 4; ++k) {
    const coreml::FeatureValueRef value = result->FeatureValueForName(kOutputNames[k]);
    const coreml::MultiArrayRef out = value ? value->multi_array_value() : nullptr;
    require(out != nullptr && out->data_type() == coreml::MultiArrayDataType::kFloat32, "missing or non-FP32 output");
    const std::vector<int64_t>& expected = shapes[k];
    require(out->shape().size() == expected.size(), "output rank mismatch");
    int64_t count = 1;
    for (size_t d = 0; d < expected.size(); ++d) {
      require(out->shape()[d] == expected[d], "output shape mismatch");
      count *= expected[d];
    }
    require(out->count() == count, "output element count mismatch");
    // Read through the array's own strides, so padded layouts come back dense.
    const float* data = static_cast<const float*>(out->data_pointer());
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      int64_t rest = i;
      int64_t offset = 0;
      for (size_t d = expected.size(); d-- > 0;) {
        offset += (rest % expected[d]) * out->strides()[d];
        rest /= expected[d];
      }
      values[static_cast<size_t>(i)] = data[offset];
    }
    outputs.push_back(std::move(values));
  }
  outputs[2].resize(static_cast<size_t>(n - 1));  // "padded_last": the last frame's value is padding
  return outputs;
}

}  // namespace learning_cv
