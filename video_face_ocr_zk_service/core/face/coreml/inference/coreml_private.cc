#include "video_face_ocr_zk_service/core/face/coreml/inference/coreml_private.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "video_face_ocr_zk_service/core/face/coreml/inference/half.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/mat_layout.h"
#include "video_face_ocr_zk_service/core/face/tamsel_log.h"
#include "video_face_ocr_zk_service/core/face/toolkit/coreml_initialization.h"
#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive_key.h"
#include "video_face_ocr_zk_service/core/face/toolkit/objc/model_input.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
namespace cm = zelkor::coreml;
using objc::NSStringUtils;

constexpr char kGuardedFile[] = "model.espresso.weights";

// A platform error code as a result: its negation, except that codes which would read as success
// or as one of the runner's own results give -5.
int platformResult(int64_t code) {
  if (code > 7 && code <= 0x7fffffff) return static_cast<int>(-code);
  return kNetErrFailed;
}

const char* unitsName(cm::ComputeUnits units) {
  switch (units) {
    case cm::ComputeUnits::kCPUOnly: return "CPU_ONLY";
    case cm::ComputeUnits::kCPUAndGPU: return "CPU_GPU";
    case cm::ComputeUnits::kAll: return "ALL";
    case cm::ComputeUnits::kCPUAndNeuralEngine: return "CPU_NPU";
  }
  return "Unknown";
}

std::string errorText(const cm::ErrorRef& error, const char* none) {
  return error ? NSStringUtils::messageFromError(error) : none;
}

std::string newUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (unsigned char& x : b) x = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string userCachesFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache";
}

FeatureDescriptions makeDescriptions(const std::map<std::string, cm::FeatureDescription>& dictionary) {
  FeatureDescriptions out;
  for (const auto& [name, d] : dictionary) {
    FeatureValue value;
    value.type = static_cast<FeatureType>(d.type);
    if (d.type == cm::FeatureType::kMultiArray) {
      value.multiArrayConstraint = new MultiArrayConstraint();
      for (int64_t v : d.multi_array_constraint.shape) value.multiArrayConstraint->shape.push_back(static_cast<int32_t>(v));
      value.multiArrayConstraint->dataType = static_cast<MultiArrayDataType>(d.multi_array_constraint.data_type);
    }
    out[d.name] = value;
  }
  return out;
}

}  // namespace

CoreMLPrivate::CoreMLPrivate(bool flag, std::string computeUnits) : flag_(flag), computeUnits_(std::move(computeUnits)) {}

CoreMLPrivate::~CoreMLPrivate() = default;

int CoreMLPrivate::requestedComputeUnits(ComputeUnits* out) const {
  if (out == nullptr) return kNetErrArgument;
  if (computeUnits_ == "ALL") *out = ComputeUnits::kAll;
  else if (computeUnits_ == "CPU_GPU") *out = ComputeUnits::kCPUAndGPU;
  else if (computeUnits_ == "CPU_NPU") *out = ComputeUnits::kCPUAndNeuralEngine;
  else if (computeUnits_ == "CPU_ONLY") *out = ComputeUnits::kCPUOnly;
  else return kNetErrArgument;
  return kNetOk;
}

std::vector<CoreMLPrivate::ComputeUnits> CoreMLPrivate::preferredComputeUnitList() const {
  if (computeUnits_.empty()) return {ComputeUnits::kCPUAndNeuralEngine, ComputeUnits::kAll, ComputeUnits::kCPUOnly};
  ComputeUnits units;
  if (requestedComputeUnits(&units) == kNetOk) return {units};
  TAMSEL_LOG_ERROR("invalid compute_units=%s", computeUnits_.c_str());
  return {};
}

int CoreMLPrivate::loadModel(const char* path) {
  if (path == nullptr || *path == '\0') {
    TAMSEL_LOG_ERROR("the argment 'modelPath' is NULL or empty");
    return kNetErrArgument;
  }
  const std::string policy =
      computeUnits_.empty() ? "native_cpu_ane_all_cpu_fallback_v1" : "native_" + computeUnits_ + "_strict_v1";
  di12_coreml::InitializationAttempt attempt(path, policy, [](const std::string& line) {
    TAMSEL_LOG_INFO("%s", line.c_str());
  });
  if (computeUnits_.empty()) TAMSEL_LOG_INFO("loadModel: %s", path);
  const std::string cacheDir = faceCoreMLCompiledCacheDir();
  cm::ModelRef model;
  int rc;
  if (cacheDir.empty()) {
    rc = loadModelInMemory(path, &model);
  } else {
    TAMSEL_LOG_INFO("CoreML compiled_cache_dir=%s path=%s", cacheDir.c_str(), path);
    const fs::path tempFolder = fs::temp_directory_path() / ("." + newUuid());
    std::error_code ec;
    fs::create_directories(tempFolder, ec);
    if (ec) {
      TAMSEL_LOG_ERROR("failed to create folder %s with error: %s", tempFolder.c_str(), ec.message().c_str());
      return platformResult(ec.value());
    }
    rc = loadModelFromCache(path, tempFolder.string(), &model);
    fs::remove_all(tempFolder, ec);
    if (ec) TAMSEL_LOG_WARN("failed to remove folder %s: %s", tempFolder.c_str(), ec.message().c_str());
  }
  if (rc < 0) return rc;
  model_ = model;
  inputDescriptions_ = makeDescriptions(model_->model_description().input_descriptions_by_name);
  outputDescriptions_ = makeDescriptions(model_->model_description().output_descriptions_by_name);
  inputDescriptionsByName_ = model_->model_description().input_descriptions_by_name;
  lastOutput_.reset();
  attempt.mark_succeeded();
  return kNetOk;
}

int CoreMLPrivate::getCacheURL(std::string* out) {
  std::string folder = faceCoreMLCompiledCacheDir();
  if (folder.empty()) folder = userCachesFolder() + "/tamsel/.models";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      TAMSEL_LOG_ERROR("failed to create folder %s with error: %s", folder.c_str(), ec.message().c_str());
      return platformResult(ec.value());
    }
  }
  *out = folder;
  return kNetOk;
}

std::string CoreMLPrivate::getMD5URLFromURL(const std::string& file) {
  const fs::path p(file);
  return (p.parent_path() / (p.filename().string() + ".md5")).string();
}

bool CoreMLPrivate::checkedMD5FroURL(const std::string& file) {
  std::string stored;
  if (!fileUtils::read_regular_file(getMD5URLFromURL(file), &stored)) return false;
  return stored == hash::fast_file_md5(file.c_str());
}

int CoreMLPrivate::saveMD5ForURL(const std::string& file) {
  // Written whole into a new file that then replaces the old one.
  const std::string stamp = getMD5URLFromURL(file);
  const std::string temp = stamp + "." + newUuid();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << hash::fast_file_md5(file.c_str());
  }
  std::error_code ec;
  fs::rename(temp, stamp, ec);
  if (ec) fs::remove(temp, ec);
  return kNetOk;
}

int CoreMLPrivate::loadModelFromCache(const std::string& source, const std::string& tempFolder, cm::ModelRef* out) {
  std::string cache;
  const int rc = getCacheURL(&cache);
  if (rc < 0) {
    TAMSEL_LOG_ERROR("failed to getCacheURL with error %d", rc);
    return rc;
  }
  const std::string modelFolder = (fs::path(cache) / hash::md5(source)).string();
  const std::string guarded = (fs::path(modelFolder) / kGuardedFile).string();
  std::error_code ec;
  if (!fs::exists(modelFolder, ec) || !checkedMD5FroURL(guarded)) {
    const int compiled = loadModelFromEncrypt(source, tempFolder, modelFolder);
    if (compiled < 0) {
      TAMSEL_LOG_ERROR("failed to loadModelFromEncrypt %s with error %d", source.c_str(), compiled);
      return compiled;
    }
    saveMD5ForURL(guarded);
  }
  return loadCompiledModelWithComputeUnitsFallback(modelFolder, source.c_str(), out);
}

int CoreMLPrivate::loadModelFromEncrypt(const std::string& source, const std::string& tempFolder,
                                        const std::string& destination) {
  std::error_code ec;
  const bool folder = fs::is_directory(source, ec);
  std::string compileFrom = source;
  std::string plainFile;
  if (!folder) {
    cm::ErrorRef error;
    auto plain = objc::NSDataAES::AESDecryptURL(source, objc::modelArchiveKeyHex(), objc::modelArchiveIvHex(), &error);
    if (!plain) {
      TAMSEL_LOG_ERROR("invalid model file %s with error: %s", source.c_str(), errorText(error, "unknown").c_str());
      return kNetErrModelFile;
    }
    // The extension left inside the archive's name ("det.mlmodel.archive" holds an "mlmodel").
    std::string inner = fs::path(source).filename().string();
    if (inner.size() > 8 && inner.compare(inner.size() - 8, 8, ".archive") == 0) inner.resize(inner.size() - 8);
    std::string extension = fs::path(inner).extension().string();
    if (extension.empty()) extension = ".mlmodel";
    plainFile = (fs::path(tempFolder) / (newUuid() + extension)).string();
    const std::string partial = plainFile + ".part";
    bool written;
    {
      std::ofstream outFile(partial, std::ios::binary | std::ios::trunc);
      outFile.write(plain->data(), static_cast<std::streamsize>(plain->size()));
      written = static_cast<bool>(outFile);
    }
    if (written) {
      fs::rename(partial, plainFile, ec);
      written = !ec;
    }
    if (!written) {
      fs::remove(partial, ec);
      TAMSEL_LOG_ERROR("failed to write file");
      return kNetErrFailed;
    }
    compileFrom = plainFile;
  }
  cm::ErrorRef error;
  const std::string compiled = cm::Model::CompileModel(compileFrom, &error);
  if (!plainFile.empty()) fs::remove(plainFile, ec);
  if (compiled.empty()) {
    TAMSEL_LOG_ERROR("compileModelAtURL error: %s", errorText(error, "unknown").c_str());
    return platformResult(error ? error->code : 0);
  }
  fs::remove_all(destination, ec);
  fs::copy(compiled, destination, fs::copy_options::recursive, ec);
  std::error_code ignored;
  fs::remove_all(fs::path(compiled).parent_path(), ignored);
  if (ec) {
    TAMSEL_LOG_ERROR("compileModelAtURL error: %s", ec.message().c_str());
    return platformResult(ec.value());
  }
  TAMSEL_LOG_INFO("CoreML compiled .mlmodelc dest=%s", destination.c_str());
  return kNetOk;
}

int CoreMLPrivate::loadModelInMemory(const std::string& source, cm::ModelRef* out) {
  cm::ErrorRef error;
  auto plain = objc::NSDataAES::AESDecryptURL(source, objc::modelArchiveKeyHex(), objc::modelArchiveIvHex(), &error);
  if (!plain) {
    TAMSEL_LOG_ERROR("invalid model file %s with error: %s", source.c_str(), errorText(error, "unknown").c_str());
    return kNetErrModelFile;
  }
  std::shared_ptr<const cm::ModelAsset> asset = cm::ModelAsset::FromSpecificationData(*plain, &error);
  if (!asset) {
    TAMSEL_LOG_ERROR("failed to load mlmodel assets %s with error: %s", source.c_str(), errorText(error, "unknown").c_str());
    return kNetErrModelFile;
  }
  return loadModelAssetWithComputeUnitsFallback(asset, source.c_str(), out);
}

int CoreMLPrivate::loadWithComputeUnitsFallback(const LoadOne& loadOne, const char* path, const char* tryFailed,
                                                const char* allFailed, const char* noModel, cm::ModelRef* out) {
  const std::vector<ComputeUnits> list = preferredComputeUnitList();
  if (list.empty()) return kNetErrArgument;
  cm::ErrorRef lastError;
  for (size_t i = 0; i < list.size(); ++i) {
    cm::ErrorRef error;
    cm::ModelRef model = loadOne(cm::ModelConfiguration{list[i]}, &error);
    if (model && !error) {
      if (i == 0 || !computeUnits_.empty()) {
        TAMSEL_LOG_INFO("CoreML loaded compute_units=%s path=%s", unitsName(list[i]), path);
      } else {
        TAMSEL_LOG_WARN("CoreML fallback loaded compute_units=%s path=%s", unitsName(list[i]), path);
      }
      *out = model;
      return kNetOk;
    }
    if (computeUnits_.empty()) {
      TAMSEL_LOG_WARN("%s compute_units=%s path=%s error=%s", tryFailed, unitsName(list[i]), path,
                      errorText(error, noModel).c_str());
    }
    lastError = error;
  }
  TAMSEL_LOG_ERROR("%s %s compute_units=%s error=%s", allFailed, path,
                   computeUnits_.empty() ? "unset" : computeUnits_.c_str(), errorText(lastError, "unknown").c_str());
  return kNetErrModelFile;
}

int CoreMLPrivate::loadCompiledModelWithComputeUnitsFallback(const std::string& folder, const char* path,
                                                             cm::ModelRef* out) {
  if (out == nullptr || folder.empty()) return kNetErrArgument;
  return loadWithComputeUnitsFallback(
      [&](const cm::ModelConfiguration& configuration, cm::ErrorRef* error) {
        return cm::Model::Load(folder, configuration, error);
      },
      path, "CoreML load failed", "failed to load compiled CoreML model", "nil", out);
}

int CoreMLPrivate::loadModelAssetWithComputeUnitsFallback(const std::shared_ptr<const cm::ModelAsset>& asset,
                                                          const char* path, cm::ModelRef* out) {
  if (out == nullptr || !asset) return kNetErrArgument;
  return loadWithComputeUnitsFallback(
      [&](const cm::ModelConfiguration& configuration, cm::ErrorRef* error) {
        // The asset loads on another thread; this one waits for its completion, without a limit.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        cm::ModelRef model;
        cm::Model::Load(asset, configuration, [&](cm::ModelRef m, cm::ErrorRef e) {
          std::lock_guard<std::mutex> lock(mutex);
          model = std::move(m);
          *error = std::move(e);
          finished = true;
          done.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished; });
        return model;
      },
      path, "CoreML asset load failed", "failed to load CoreML asset", "nil model", out);
}

int CoreMLPrivate::inputDescriptions(FeatureDescriptions& out) {
  out = inputDescriptions_;
  return kNetOk;
}

int CoreMLPrivate::outputDescriptions(FeatureDescriptions& out) {
  out = outputDescriptions_;
  return kNetOk;
}

cm::MultiArrayRef CoreMLPrivate::createMultiArrayFromNcnnMat(MultiArrayDataType type, const ncnn::Mat& m,
                                                             bool prependBatch, std::vector<ncnn::Mat>& keepAlive) {
  std::vector<int64_t> shape, strides;
  const int64_t w = m.w, h = m.h, d = m.d, c = m.c, cstep = static_cast<int64_t>(m.cstep);
  switch (m.dims) {
    case 2: shape = {h, w}; strides = {w, 1}; break;
    case 3: shape = {c, h, w}; strides = {cstep, w, 1}; break;
    case 4:
      if (prependBatch) {
        shape = {1, c, d, h, w};
        strides = {cstep * c, cstep, w * h, w, 1};
      } else {
        shape = {c, d, h, w};
        strides = {cstep, w * h, w, 1};
      }
      break;
    default: shape = {w}; strides = {1}; break;
  }
  if (!usableInputElements(m)) {
    TAMSEL_LOG_ERROR("input has %zu-byte elements, only 4-byte elements are supported", m.elemsize);
    return nullptr;
  }
  void* data = m.data;
  if (type == MultiArrayDataTypeFloat16) {
    // A float matrix for a half-precision input is narrowed into a copy of the same layout; its
    // bytes would otherwise be read as halves.
    ncnn::Mat copy(static_cast<int>(m.total()), static_cast<size_t>(2));
    const float* src = static_cast<const float*>(m.data);
    auto* dst = static_cast<uint16_t*>(copy.data);
    for (size_t i = 0; i < m.total(); ++i) dst[i] = half::fromFloatTruncated(src[i]);
    keepAlive.push_back(copy);
    data = copy.data;
  }
  cm::ErrorRef error;
  cm::MultiArrayRef array = cm::MultiArray::Wrap(data, shape, static_cast<cm::MultiArrayDataType>(type), strides,
                                                 nullptr, &error);
  if (!array) {
    TAMSEL_LOG_ERROR("failed to create MLMultiArray object from %d x %d x %d x %d[csetp=%ld] to shape: %d stride %d",
                     m.c, m.d, m.h, m.w, static_cast<long>(m.cstep), static_cast<int>(shape.size()),
                     static_cast<int>(strides.size()));
  }
  return array;
}

int CoreMLPrivate::input(const char* name, const ncnn::Mat& data, bool prependBatch) {
  if (name == nullptr) {
    TAMSEL_LOG_ERROR("inputName is null-pointer");
    return kNetErrArgument;
  }
  if (emptyInput(data)) {
    TAMSEL_LOG_ERROR("inputData is empty");
    return kNetErrArgument;
  }
  auto it = inputDescriptionsByName_.find(name);
  if (it == inputDescriptionsByName_.end()) {
    TAMSEL_LOG_ERROR("not found input: %s", name);
    return kNetErrArgument;
  }
  if (it->second.type != cm::FeatureType::kMultiArray) {
    TAMSEL_LOG_ERROR("input data type is invalid");
    return kNetErrArgument;
  }
  std::vector<ncnn::Mat> keepAlive;
  cm::MultiArrayRef array = createMultiArrayFromNcnnMat(
      static_cast<MultiArrayDataType>(it->second.multi_array_constraint.data_type), data, prependBatch, keepAlive);
  if (!array) return kNetErrUnsupported;
  return predict({{name, cm::FeatureValue::WithMultiArray(array)}});
}

int CoreMLPrivate::input(const std::map<std::string, ncnn::Mat>& inputs, bool prependBatch) {
  if (inputs.empty()) {
    TAMSEL_LOG_ERROR("inputs is empty");
    return kNetErrArgument;
  }
  std::vector<ncnn::Mat> keepAlive;
  std::map<std::string, cm::FeatureValueRef> values;
  for (const auto& [name, data] : inputs) {
    auto it = inputDescriptionsByName_.find(name);
    if (it == inputDescriptionsByName_.end()) {
      TAMSEL_LOG_ERROR("not found input: %s", name.c_str());
      return kNetErrNotFound;
    }
    if (emptyInput(data)) {
      TAMSEL_LOG_ERROR("not found input: '%s' data is empty", name.c_str());
      return kNetErrArgument;
    }
    if (it->second.type != cm::FeatureType::kMultiArray) {
      TAMSEL_LOG_ERROR("input data type is invalid");
      return kNetErrArgument;
    }
    cm::MultiArrayRef array = createMultiArrayFromNcnnMat(
        static_cast<MultiArrayDataType>(it->second.multi_array_constraint.data_type), data, prependBatch, keepAlive);
    if (!array) return kNetErrUnsupported;
    values[name] = cm::FeatureValue::WithMultiArray(array);
  }
  return predict(values);
}

int CoreMLPrivate::predict(const std::map<std::string, cm::FeatureValueRef>& values) {
  if (!model_) return kNetErrNoModel;
  objc::ModelInput provider(values);
  cm::ErrorRef error;
  lastOutput_ = model_->Predict(provider, &error);
  if (!lastOutput_) {
    TAMSEL_LOG_ERROR("predictionFromFeatures: %s", errorText(error, "unknown").c_str());
    return kNetErrFailed;
  }
  return kNetOk;
}

int CoreMLPrivate::extract(const char* name, ncnn::Mat& out) {
  cm::FeatureValueRef value = lastOutput_ && name != nullptr ? lastOutput_->FeatureValueForName(name) : nullptr;
  if (!value || value->type() != cm::FeatureType::kMultiArray || !value->multi_array_value()) {
    TAMSEL_LOG_ERROR("failed to found node: %s", name != nullptr ? name : "(null)");
    return kNetErrNotFound;
  }
  return extractMultiArray(value->multi_array_value(), out);
}

int CoreMLPrivate::extractMultiArray(const cm::MultiArrayRef& array, ncnn::Mat& out) {
  if (array->data_type() != cm::MultiArrayDataType::kFloat32) {
    TAMSEL_LOG_ERROR("no support data type: %d", static_cast<int>(array->data_type()));
    return kNetErrUnsupported;
  }
  std::vector<int64_t> shape = array->shape();
  std::vector<int64_t> strides = array->strides();
  if (shape.size() != strides.size()) {
    TAMSEL_LOG_ERROR("shape %d size != strides %d size", static_cast<int>(shape.size()), static_cast<int>(strides.size()));
    return kNetErrUnsupported;
  }
  const int n = static_cast<int>(shape.size());
  if (n == 0) {
    TAMSEL_LOG_ERROR("shape %d size != strides %d size", 0, 0);
    return kNetErrUnsupported;
  }
  if (strides[n - 1] != 1) {
    TAMSEL_LOG_ERROR("element stride should be 1 element size, but %d", static_cast<int>(strides[n - 1]));
    return kNetErrUnsupported;
  }
  if (n >= 2 && strides[n - 2] != shape[n - 1]) {
    TAMSEL_LOG_ERROR("element stride should be row stride == row size, but %d != %d", static_cast<int>(strides[n - 2]),
                     static_cast<int>(shape[n - 1]));
    return kNetErrUnsupported;
  }
  if (n > 4) {
    for (int i = 0; i < n - 4; ++i) {
      if (shape[i] != 1) {
        TAMSEL_LOG_ERROR("only support <= 4 dims, but %d", n);
        return kNetErrUnsupported;
      }
    }
    shape.erase(shape.begin(), shape.end() - 4);
    strides.erase(strides.begin(), strides.end() - 4);
  }
  const int k = static_cast<int>(shape.size());
  const int w = static_cast<int>(shape[k - 1]);
  const int h = k >= 2 ? static_cast<int>(shape[k - 2]) : 1;
  const int d = k == 4 ? static_cast<int>(shape[1]) : 1;
  const int c = k >= 3 ? static_cast<int>(shape[0]) : 1;
  // Channels start where the model put them: out is sized by the outermost stride, so a model
  // that spreads its channels wider than ncnn's own alignment still fits.
  const size_t cstep = k >= 3 ? static_cast<size_t>(strides[0]) : static_cast<size_t>(w) * h;
  ncnn::Mat mat = matWithLayout(k, w, h, d, c, cstep);
  const size_t bytes = static_cast<size_t>(strides[0]) * static_cast<size_t>(shape[0]) * 4;
  if (bytes > 0 && mat.data != nullptr) std::memcpy(mat.data, array->data_pointer(), bytes);
  out = mat;
  return kNetOk;
}

}  // namespace tamsel
