// The three data sub-services of vorn_b4, as the control plane starts and calls them: the query
// intention (sub-service id 4), the semantic NLP service (5) and the script segmenter (6). Until
// each is built, its bootstrap succeeds and its entry answers status 3 "sub-service N is not
// built".
#pragma once

#include "common/app_config.h"
#include "common/task_types.h"

bool nlp_service_bootstrap(const AppConfig& config);
CommonResult nlp_service_handle(const ParsedRequest& request);
bool intention_service_bootstrap(const AppConfig& config);
CommonResult intention_worker(const ParsedRequest& request);
bool script_segmenter_init(const AppConfig& config);
CommonResult script_segmenter_worker(const ParsedRequest& request);
