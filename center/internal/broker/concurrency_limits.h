// Label and cloud concurrency limits: the configuration the broker applies to ready nodes before
// dispatch. A node template may carry scheduling labels; for a configured label at most the given
// number of tasks whose nodes carry it may be active at once. Nodes executed in the cloud are
// limited together by the "hybrid_cloud" entry instead, unless they carry the label
// "bypass_cloud_concurrency_limit".
//
// This file holds the parsing and validation of the configuration text, the broker's copy of the
// limits (replaced whole, read as snapshots so concurrent passes and a reconfiguration do not
// interfere), the selection of a node's configured labels and the small predicates on cloud
// execution and local-model use that the dispatcher's filters share.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "center/service.pb.h"
#include "platform/go/error.h"

namespace norvik::broker {

// The configuration key of the cloud limit, and the label that exempts a cloud node from it.
inline constexpr std::string_view kHybridCloudLimitKey = "hybrid_cloud";
inline constexpr std::string_view kBypassCloudConcurrencyLabel = "bypass_cloud_concurrency_limit";

using ConcurrencyLimitMap = std::map<std::string, int32_t>;

// Parses the text of the option `label-concurrency-limits-json`: one JSON object mapping a label
// to a positive 32-bit integer. A blank text gives no limits. Labels are trimmed; an empty label,
// a value of 0 or less, or two labels equal once trimmed are errors.
go::Error ParseLabelConcurrencyLimitsJSON(std::string_view text, ConcurrencyLimitMap* limits);

// The "hybrid" and "cloud" analysis modes (any case, surrounding blanks ignored) need a positive
// "hybrid_cloud" limit; other modes need nothing.
go::Error ValidateCloudConcurrencyConfiguration(std::string_view analysis_mode, const ConcurrencyLimitMap& limits);

// The labels among `labels` that have a limit, trimmed, without repeats, in ascending byte order.
std::vector<std::string> ConfiguredSchedulingLabels(const std::vector<std::string>& labels,
                                                    const std::map<std::string, int32_t>& limits);

// A node runs in the cloud when its flag says so; a task does when it was created for such a
// node, which leaves "__cloud_execution__" set to exactly "true" in its metadata.
bool IsCloudExecutedNode(const norvik::center::Node* node);
bool IsCloudExecutedTask(const norvik::center::Task* task);

// A cloud node is exempt from the cloud limit when one of its labels, trimmed, is the bypass
// label. `labels` are the node's resolved labels (its own or its template node's); without them
// the node's own list is used.
bool NodeBypassesCloudConcurrency(const norvik::center::Node* node, const std::vector<std::string>* labels);
// The same for a task, whose labels only a resolver knows: without them it never bypasses.
bool TaskBypassesCloudConcurrency(const norvik::center::Task* task, const std::vector<std::string>* labels);

// Whether the node or task occupies the local model services: never in the cloud, else whether
// its node type is resource-bound. No node or task uses none.
bool NodeUsesLocalModel(const norvik::center::Node* node);
bool TaskUsesLocalModel(const norvik::center::Task* task);

// The broker's limits. Set replaces them whole; the snapshots are copies taken under the lock.
class ConcurrencyLimits {
 public:
  // Takes "hybrid_cloud" as the cloud limit (configured when above 0) and every other entry but
  // the bypass label as a label limit, keys as given.
  void Set(const ConcurrencyLimitMap& limits);

  struct CloudLimit {
    int32_t limit = 0;
    bool configured = false;
  };
  CloudLimit CloudSnapshot() const;
  std::map<std::string, int32_t> LabelSnapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int32_t> label_limits_;
  int32_t cloud_limit_ = 0;
  bool cloud_limit_configured_ = false;
};

}  // namespace norvik::broker
