#include "video_face_ocr_zk_service/core/face/toolkit/objc/model_input.h"

namespace tamsel::objc {

std::vector<std::string> ModelInput::feature_names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : data_) names.push_back(name);
  return names;
}

zelkor::coreml::FeatureValueRef ModelInput::FeatureValueForName(const std::string& name) const {
  auto it = data_.find(name);
  return it == data_.end() ? nullptr : it->second;
}

}  // namespace tamsel::objc
