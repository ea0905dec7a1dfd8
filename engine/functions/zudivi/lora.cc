#include "engine/functions/zudivi/lora.h"

#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

struct LoraReply {
  std::vector<std::string> Results;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};
void DecodeJSON(const json& j, LoraReply* out) {
  RequireObject(j);
  Field(j, "results", &out->Results);
  Field(j, "inputToken", &out->InputToken);
  Field(j, "outputToken", &out->OutputToken);
}

std::string InputText(const json& request) {
  const auto it = request.find("input");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json LoraRequest(const std::string& lora_id, const json& request) {
  return {{"apply_lora_prompt", true}, {"inputs", request}, {"lora_id", lora_id}, {"prompts", {InputText(request)}}};
}

uint32_t LoraService(const std::string& lora_id) { return lora_id == "ner" ? kEntityService : kLanguageService; }

go::Error SendLoraWithUsage(const go::Context& ctx, const std::string& lora_id, const json& request,
                            LoraSimpleResult* out) {
  *out = LoraSimpleResult();
  LoraReply reply;
  if (go::Error err = SyncSend(ctx, kLanguageService, LoraRequest(lora_id, request), &reply)) return err;
  if (reply.Results.empty()) {
    engine::log::WarnWithContextf(ctx, "%+v", zrpc::errors::New(zrpc::errors::kUnexpectedDataType, "no results"));
    return nullptr;
  }
  out->Value = reply.Results.front();
  out->InputToken = reply.InputToken;
  out->OutputToken = reply.OutputToken;
  return nullptr;
}

go::Error SendLoraMultiWithUsage(const go::Context& ctx, const std::string& lora_id,
                                 const std::vector<std::string>& prompts, std::vector<std::string>* results,
                                 int64_t* input_tokens, int64_t* output_tokens) {
  results->clear();
  *input_tokens = 0;
  *output_tokens = 0;
  json inputs = json::array();
  for (const auto& p : prompts) inputs.push_back({{"input", p}});
  const json payload = {{"apply_lora_prompt", true}, {"inputs", inputs}, {"lora_id", lora_id}, {"prompts", prompts}};
  LoraReply reply;
  if (go::Error err = SyncSend(ctx, kLanguageService, payload, &reply)) return err;
  *results = std::move(reply.Results);
  *input_tokens = reply.InputToken;
  *output_tokens = reply.OutputToken;
  return nullptr;
}

go::Error StreamTranslation(const go::Context& ctx, const std::vector<std::string>& content, const std::string& language,
                            StreamCallback<TranslationList> callback) {
  const json payload = {{"content", content}, {"lora_id", "translation"}, {"task_type", "translation"},
                        {"translateLanguage", language}};
  return SyncSendStream<TranslationList>(ctx, kLanguageService, payload, std::move(callback));
}

}  // namespace engine::zudivi
