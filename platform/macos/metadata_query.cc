#include "platform/macos/metadata_query.h"

namespace zelkor::macos {
namespace {

// A query that takes its configuration and never starts: there is no metadata search here.
class UnavailableQuery : public MetadataQuery {
 public:
  void SetSearchScopes(std::vector<std::string>) override {}
  void SetPredicate(MetadataPredicate) override {}
  void SetValueListAttributes(std::vector<std::string>) override {}
  void SetNotificationBatchingInterval(double) override {}
  void SetOperationQueue(std::string) override {}
  void AddObserver(const std::string&, Observer) override {}
  void RemoveObserver(const std::string&) override {}
  bool StartQuery() override { return false; }
  void StopQuery() override {}
  void DisableUpdates() override {}
  void EnableUpdates() override {}
  size_t ResultCount() const override { return 0; }
  std::shared_ptr<MetadataItem> ResultAtIndex(size_t) const override { return nullptr; }
  PlatformValue ValueOfAttribute(const std::string&, size_t) const override { return std::monostate{}; }
};

class UnavailablePlatform : public MetadataPlatform {
 public:
  std::unique_ptr<MetadataQuery> NewQuery() override { return std::make_unique<UnavailableQuery>(); }
  std::shared_ptr<MetadataItem> ItemForPath(const std::string&) override { return nullptr; }
};

}  // namespace

MetadataPlatform& MetadataPlatform::Unavailable() {
  static MetadataPlatform* platform = new UnavailablePlatform();
  return *platform;
}

}  // namespace zelkor::macos
