#include "center/internal/broker/concurrency_limits.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "center/genpb/node_type.h"
#include "platform/go/format.h"
#include "platform/go/strings.h"

namespace norvik::broker {

go::Error ParseLabelConcurrencyLimitsJSON(std::string_view text, ConcurrencyLimitMap* limits) {
  limits->clear();
  if (go::TrimSpace(text).empty()) return {};

  // Decode first, check second: a text that is not an object of 32-bit integers is refused as a
  // whole, whatever its labels look like.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return go::Errorf("parse label concurrency limits: %s", "invalid JSON");
  if (doc.is_null()) return {};  // a JSON null decodes to no map at all
  if (!doc.is_object()) {
    return go::Errorf("parse label concurrency limits: cannot decode %s into a map of label limits",
                      std::string(doc.type_name()));
  }
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const auto& [key, value] : doc.items()) {
    bool integral = value.is_number_integer() || value.is_number_unsigned();
    int64_t n = 0;
    if (integral && value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      integral = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      n = static_cast<int64_t>(u);
    } else if (integral) {
      n = value.get<int64_t>();
      integral = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    }
    if (!integral) {
      return go::Errorf("parse label concurrency limits: value %s for %q is not a 32-bit integer", value.dump(), key);
    }
    entries.emplace_back(key, n);
  }

  ConcurrencyLimitMap parsed;
  for (const auto& [key, value] : entries) {
    std::string label(go::TrimSpace(key));
    if (label.empty()) return go::New("label concurrency limit contains an empty label");
    if (value <= 0) return go::Errorf("label concurrency limit for %q must be greater than zero", label);
    if (!parsed.emplace(label, static_cast<int32_t>(value)).second) {
      return go::Errorf("label concurrency limit contains duplicate normalized label %q", label);
    }
  }
  *limits = std::move(parsed);
  return {};
}

go::Error ValidateCloudConcurrencyConfiguration(std::string_view analysis_mode, const ConcurrencyLimitMap& limits) {
  std::string mode(go::TrimSpace(analysis_mode));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode != "hybrid" && mode != "cloud") return {};
  auto it = limits.find(std::string(kHybridCloudLimitKey));
  if (it == limits.end() || it->second < 1) {
    return go::Errorf("%s analysis mode requires a positive %q concurrency limit", mode,
                      std::string(kHybridCloudLimitKey));
  }
  return {};
}

std::vector<std::string> ConfiguredSchedulingLabels(const std::vector<std::string>& labels,
                                                    const std::map<std::string, int32_t>& limits) {
  std::vector<std::string> configured;
  for (const auto& raw : labels) {
    std::string label(go::TrimSpace(raw));
    if (!label.empty() && limits.count(label)) configured.push_back(std::move(label));
  }
  std::sort(configured.begin(), configured.end());
  configured.erase(std::unique(configured.begin(), configured.end()), configured.end());
  return configured;
}

namespace {

bool HasBypassLabel(const google::protobuf::RepeatedPtrField<std::string>& own, const std::vector<std::string>* resolved) {
  auto is_bypass = [](const std::string& label) { return go::TrimSpace(label) == kBypassCloudConcurrencyLabel; };
  if (resolved != nullptr) return std::any_of(resolved->begin(), resolved->end(), is_bypass);
  return std::any_of(own.begin(), own.end(), is_bypass);
}

}  // namespace

bool IsCloudExecutedNode(const norvik::center::Node* node) { return node != nullptr && node->cloud_execution(); }

bool IsCloudExecutedTask(const norvik::center::Task* task) {
  if (task == nullptr) return false;
  auto it = task->metadata().find("__cloud_execution__");
  return it != task->metadata().end() && it->second == "true";
}

bool NodeBypassesCloudConcurrency(const norvik::center::Node* node, const std::vector<std::string>* labels) {
  return IsCloudExecutedNode(node) && HasBypassLabel(node->scheduling_labels(), labels);
}

bool TaskBypassesCloudConcurrency(const norvik::center::Task* task, const std::vector<std::string>* labels) {
  return IsCloudExecutedTask(task) && labels != nullptr && HasBypassLabel({}, labels);
}

bool NodeUsesLocalModel(const norvik::center::Node* node) {
  return node != nullptr && !IsCloudExecutedNode(node) && norvik::center::IsResourceBound(node->node_type());
}

bool TaskUsesLocalModel(const norvik::center::Task* task) {
  return task != nullptr && !IsCloudExecutedTask(task) && norvik::center::IsResourceBound(task->node_type());
}

void ConcurrencyLimits::Set(const ConcurrencyLimitMap& limits) {
  std::map<std::string, int32_t> labels;
  int32_t cloud = 0;
  for (const auto& [key, value] : limits) {
    if (key == kHybridCloudLimitKey) {
      cloud = value;
    } else if (key != kBypassCloudConcurrencyLabel) {
      labels.emplace(key, value);
    }
  }
  std::unique_lock lock(mu_);
  label_limits_ = std::move(labels);
  cloud_limit_ = cloud;
  cloud_limit_configured_ = cloud > 0;
}

ConcurrencyLimits::CloudLimit ConcurrencyLimits::CloudSnapshot() const {
  std::shared_lock lock(mu_);
  return {cloud_limit_, cloud_limit_configured_};
}

std::map<std::string, int32_t> ConcurrencyLimits::LabelSnapshot() const {
  std::shared_lock lock(mu_);
  return label_limits_;
}

}  // namespace norvik::broker
