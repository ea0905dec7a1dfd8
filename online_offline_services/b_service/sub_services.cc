#include "online_offline_services/b_service/sub_services.h"

#include "common/common_log.h"

namespace {

CommonResult not_built(int id) { return CommonResult::fail("sub-service " + std::to_string(id) + " is not built", {}); }

}  // namespace

bool nlp_service_bootstrap(const AppConfig&) { return true; }
CommonResult nlp_service_handle(const ParsedRequest&) { return not_built(5); }

bool intention_service_bootstrap(const AppConfig&) {
  CommonLog::info("[intention] init callback called");
  return true;
}
CommonResult intention_worker(const ParsedRequest&) { return not_built(4); }

bool script_segmenter_init(const AppConfig&) { return true; }
CommonResult script_segmenter_worker(const ParsedRequest&) { return not_built(6); }
