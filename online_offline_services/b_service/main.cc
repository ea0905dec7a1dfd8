// vorn_b4: the control plane of every model service and the query intention, semantic NLP and
// script segmenter sub-services. Its own options are read before the runtime's.
#include <cstdio>
#include <string>

#include "common/common_main.h"
#include "online_offline_services/b_service/b_service.h"
#include "online_offline_services/b_service/control_targets.h"

int main(int argc, char** argv) {
  b_service::ControlStartupOptions options;
  std::string error;
  if (!b_service::parse_control_startup_options(argc, argv, options, error)) {
    std::fprintf(stderr, "B4: %s\n", error.c_str());
    return 2;
  }
  b_service::set_control_hybrid_mode(options.hybrid);
  b_service::set_control_endpoint_overrides(std::move(options.control_endpoint_overrides));
  b_service::register_service();
  return common_main(argc, argv);
}
