// The Core ML back end of the model runner: Core ML packages (".mlpackage" folders) and encrypted
// Core ML model archives (".mlmodel.archive" files, AES-128-CBC over a single-file model).
//
// With a cache folder configured a model is compiled once into "<cache>/<md5 of its path>", whose
// "model.espresso.weights" is guarded by a stamp file "model.espresso.weights.md5" holding the
// fast stamp (path, modification time, size) of the weights; a missing or stale stamp compiles
// again. Without one, an archive is decrypted and loaded in memory, nothing plain touching disk.
// Loads try the asked compute units alone, or without a token the Neural Engine, then all
// units, then the CPU. Every load runs inside a Core ML initialisation attempt.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/coreml/model.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"

namespace tamsel {

class CoreMLPrivate : public CExtractor::CExtractorPrivate {
 public:
  using ComputeUnits = zelkor::coreml::ComputeUnits;

  // computeUnits is the canonical token ("" for none).
  CoreMLPrivate(bool flag, std::string computeUnits);
  ~CoreMLPrivate() override;

  int loadModel(const char* path) override;
  int inputDescriptions(FeatureDescriptions& out) override;
  int outputDescriptions(FeatureDescriptions& out) override;
  int input(const char* name, const ncnn::Mat& data, bool prependBatch) override;
  int input(const std::map<std::string, ncnn::Mat>& inputs, bool prependBatch) override;
  int extract(const char* name, ncnn::Mat& out) override;

  // The compute units a load tries, in order (empty for an unknown token, after logging it).
  std::vector<ComputeUnits> preferredComputeUnitList() const;
  // 0 and the value of a known token; -1 otherwise.
  int requestedComputeUnits(ComputeUnits* out) const;
  // The cache folder (configured, else "tamsel/.models" in the user's caches folder), made when
  // missing.
  static int getCacheURL(std::string* out);
  // The stamp file beside a guarded file, whether it matches, and writing it.
  static std::string getMD5URLFromURL(const std::string& file);
  static bool checkedMD5FroURL(const std::string& file);
  static int saveMD5ForURL(const std::string& file);
  // Wraps a matrix's memory as a multi-array with the described element type (null on failure).
  static zelkor::coreml::MultiArrayRef createMultiArrayFromNcnnMat(MultiArrayDataType type, const ncnn::Mat& m,
                                                                   bool prependBatch,
                                                                   std::vector<ncnn::Mat>& keepAlive);
  // An output multi-array as a float matrix: float32 only, rows without gaps, at most four
  // dimensions that are not 1; -7 otherwise (out untouched).
  static int extractMultiArray(const zelkor::coreml::MultiArrayRef& array, ncnn::Mat& out);

 private:
  int loadModelFromCache(const std::string& source, const std::string& tempFolder, zelkor::coreml::ModelRef* out);
  int loadModelFromEncrypt(const std::string& source, const std::string& tempFolder, const std::string& destination);
  int loadModelInMemory(const std::string& source, zelkor::coreml::ModelRef* out);
  int loadCompiledModelWithComputeUnitsFallback(const std::string& folder, const char* path,
                                                zelkor::coreml::ModelRef* out);
  int loadModelAssetWithComputeUnitsFallback(const std::shared_ptr<const zelkor::coreml::ModelAsset>& asset,
                                             const char* path, zelkor::coreml::ModelRef* out);
  using LoadOne = std::function<zelkor::coreml::ModelRef(const zelkor::coreml::ModelConfiguration&,
                                                           zelkor::coreml::ErrorRef*)>;
  // Tries the preferred compute units in order with loadOne; the texts name the per-try warning,
  // the final error and a missing error object.
  int loadWithComputeUnitsFallback(const LoadOne& loadOne, const char* path, const char* tryFailed,
                                   const char* allFailed, const char* noModel, zelkor::coreml::ModelRef* out);
  int predict(const std::map<std::string, zelkor::coreml::FeatureValueRef>& values);

  bool flag_;
  std::string computeUnits_;
  zelkor::coreml::ModelRef model_;
  FeatureDescriptions inputDescriptions_;
  FeatureDescriptions outputDescriptions_;
  zelkor::coreml::FeatureProviderRef lastOutput_;
  std::map<std::string, zelkor::coreml::FeatureDescription> inputDescriptionsByName_;
};

}  // namespace tamsel
