// The named inputs of one Core ML prediction of the face models.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/coreml/multi_array.h"

namespace tamsel::objc {

class ModelInput : public zelkor::coreml::FeatureProvider {
 public:
  explicit ModelInput(std::map<std::string, zelkor::coreml::FeatureValueRef> data) : data_(std::move(data)) {}
  std::vector<std::string> feature_names() const override;
  // Null for a name the input does not hold.
  zelkor::coreml::FeatureValueRef FeatureValueForName(const std::string& name) const override;

 private:
  std::map<std::string, zelkor::coreml::FeatureValueRef> data_;
};

}  // namespace tamsel::objc
