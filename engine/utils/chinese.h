// Simplified and Traditional Chinese conversion with OpenCC's configuration and text dictionaries
// (which may be stored scrambled), and the measure of which script a Chinese text uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::utils {

// A converter: groups of dictionaries applied one after the other; within a group, maximum
// forward matching over at most 10 characters, the first dictionary with any match deciding.
class OpenCC {
 public:
  // A text dictionary: each key's first candidate.
  struct Dictionary;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  std::string Convert(std::string_view text) const;

 private:
  friend go::Error NewOpenCC(const go::Context& ctx, const std::string& path, std::unique_ptr<OpenCC>* out);
  struct Group {
    std::vector<std::shared_ptr<Dictionary>> dicts;
    std::vector<std::string> files;
  };
  std::string name_;
  std::string description_;
  std::vector<Group> chain_;
};

// Loads the converter of an OpenCC configuration file. Its dictionaries are read from the
// "dictionary" folder beside the configuration's folder ("<root>/config/s2t.json" →
// "<root>/dictionary/…"), ".ocd2" names read as their ".txt" form.
go::Error NewOpenCC(const go::Context& ctx, const std::string& path, std::unique_ptr<OpenCC>* out);

// Loads "s2t.json" and "t2s.json" from `folder` once per process; a failed load is logged and
// leaves that converter absent.
void AnalyzeChineseInit(const go::Context& ctx, const std::string& folder);
// The text converted, or unchanged (with a warning) when the converter is absent.
std::string ChineseS2T(const go::Context& ctx, std::string_view text);
std::string ChineseT2S(const go::Context& ctx, std::string_view text);

struct ChineseRatio {
  int total = 0;  // Han characters
  int simplified = 0;
  int traditional = 0;
  int common = 0;
  double simplified_percent = 0;
  double traditional_percent = 0;
  double common_percent = 0;
};
// Counts the Han characters and how many only the Simplified-to-Traditional converter changes
// (simplified), else the Traditional-to-Simplified one (traditional), else neither (common).
ChineseRatio AnalyzeChineseRatio(const go::Context& ctx, std::string_view text);

}  // namespace engine::utils
