#include "worker/cmd/worker/method_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"

namespace worker {

namespace pb = google::protobuf;
using norvik::center::NodeType;

MessagePtr NewMessage(const pb::Descriptor* type) {
  if (type == nullptr) return nullptr;
  const pb::Message* proto = nullptr;
  if (type->file()->pool() == pb::DescriptorPool::generated_pool()) {
    proto = pb::MessageFactory::generated_factory()->GetPrototype(type);
  } else {
    static std::mutex mu;
    static pb::DynamicMessageFactory* factory = new pb::DynamicMessageFactory();
    std::lock_guard<std::mutex> lock(mu);
    proto = factory->GetPrototype(type);
  }
  return MessagePtr(proto ? proto->New() : nullptr);
}

MessagePtr BrelTaskDef::NewRequest() const { return NewMessage(request); }
MessagePtr BrelTaskDef::NewResponse() const { return NewMessage(response); }

namespace {

// Collects text from `data` by following message fields by name and reading a string field at
// the end; repeated fields at any step are walked in order.
void Collect(const pb::Message& msg, const std::vector<std::string>& path, size_t i, std::string* out,
             const std::string& suffix = "") {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::FieldDescriptor* f = d->FindFieldByName(path[i]);
  if (f == nullptr) return;
  const pb::Reflection* r = msg.GetReflection();
  bool last = i + 1 == path.size();
  if (last) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(msg, f); ++k) *out += r->GetRepeatedString(msg, f, k) + suffix;
    } else {
      *out += r->GetString(msg, f) + suffix;
    }
    return;
  }
  if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return;
  if (f->is_repeated()) {
    for (int k = 0; k < r->FieldSize(msg, f); ++k) Collect(r->GetRepeatedMessage(msg, f, k), path, i + 1, out, suffix);
  } else if (r->HasField(msg, f)) {
    Collect(r->GetMessage(msg, f), path, i + 1, out, suffix);
  }
}

std::pair<std::string, go::Error> SetKey(const pb::Message& data, const char* type, const std::string& json,
                                         const char* key, const std::string& text) {
  if (data.GetDescriptor()->full_name() != type) return {json, nullptr};
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {json, nullptr};
  doc[key] = text;
  return {norvik::center::EncodeJson(doc), nullptr};
}

}  // namespace

std::pair<std::string, go::Error> FormatRecognitionText(const pb::Message& data, const std::string& json) {
  std::string text;
  Collect(data, {"paragraph", "sentence", "transcription", "formattedString"}, 0, &text);
  return SetKey(data, "asr.RecognizeResponse.Data", json, "text", text);
}

std::pair<std::string, go::Error> FormatCorrectedText(const pb::Message& data, const std::string& json) {
  std::string text;
  Collect(data, {"paragraph", "sentence", "transcription", "formattedString"}, 0, &text);
  return SetKey(data, "asr.CorrectResponse.Data", json, "corrected_text", text);
}

std::pair<std::string, go::Error> FormatDescriptionText(const pb::Message& data, const std::string& json) {
  std::string text;
  Collect(data, {"paragraph", "content"}, 0, &text, " ");
  auto b = text.find_first_not_of(" \t\n\r\v\f");
  auto e = text.find_last_not_of(" \t\n\r\v\f");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  return SetKey(data, "vlm.AddResponse.Data", json, "description", text);
}

namespace {

struct Tables {
  std::map<int, BrelTaskDef> by_node;
  std::map<int, BrelTaskDef> cloud;
  std::map<std::string, BrelTaskDef> by_method;
};

BrelTaskDef Def(NodeType type, const char* method, const char* req, const char* resp, bool streaming,
                CustomFormatter formatter = nullptr) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  BrelTaskDef d;
  d.node_type = type;
  d.method_name = method;
  d.request = pool->FindMessageTypeByName(req);
  d.response = pool->FindMessageTypeByName(resp);
  d.formatter = std::move(formatter);
  d.is_streaming = streaming;
  return d;
}

const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    using namespace norvik::center;
    auto add = [&](BrelTaskDef d) { t->by_node[d.node_type] = std::move(d); };
    add(Def(NODE_TYPE_ASR, "/asr.Asr/Recognize", "asr.RecognizeRequest", "asr.RecognizeResponse", true,
            FormatRecognitionText));
    add(Def(NODE_TYPE_FACE, "/asset_manager.AssetManager/AnalyseVideo", "asset_manager.AMAnalyseVideoRequest",
            "asset_manager.AMAnalyseVideoResponse", true));
    add(Def(NODE_TYPE_SPEAKER_DETECTION, "/speaker.Speaker/Detect", "speaker.DetectRequest", "speaker.DetectResponse",
            true));
    add(Def(NODE_TYPE_VOICE, "/speaker.Speaker/Diarization", "speaker.DiarizationRequest",
            "speaker.DiarizationResponse", true));
    add(Def(NODE_TYPE_CLIP, "/vlm.Vlm/GetSegments", "vlm.GetSegmentsRequest", "vlm.GetSegmentsResponse", true));
    add(Def(NODE_TYPE_ASR_CORRECTION, "/asr.Asr/Correct", "asr.CorrectRequest", "asr.CorrectResponse", true,
            FormatCorrectedText));
    add(Def(NODE_TYPE_SEGMENTATION, "/segment.Segment/Segment", "segment.SegmentRequest", "segment.SegmentResponse",
            true));
    add(Def(NODE_TYPE_AI_SUMMARIZE, "/ai_chat.AIChat/Summary", "ai_chat.SummaryRequest", "ai_chat.SummaryResponse",
            true));
    add(Def(NODE_TYPE_TITLE_GENERATION, "/annotator.Annotator/GenerateTitle", "annotator.GenerateTitleRequest",
            "annotator.GenerateTitleResponse", true));
    add(Def(NODE_TYPE_ASR_TRANSLATION, "/asr_translate.AsrTranslate/Translate", "asr_translate.TranslateRequest",
            "asr_translate.TranslateResponse", true));
    add(Def(NODE_TYPE_CLASSIFICATION_VIDEO, "/annotator.Annotator/AssetClassification",
            "annotator.AssetClassificationRequest", "annotator.AssetClassificationResponse", true));
    add(Def(NODE_TYPE_CLASSIFICATION, "/annotator.Annotator/AssetClassification",
            "annotator.AssetClassificationRequest", "annotator.AssetClassificationResponse", true));
    add(Def(NODE_TYPE_CAMERA_TAGGING, "/annotator.Annotator/CameraTag", "annotator.CameraTagRequest",
            "annotator.CameraTagResponse", true));
    add(Def(NODE_TYPE_TAGGING, "/annotator.Annotator/ExtractKeywords", "annotator.ExtractKeywordsRequest",
            "annotator.ExtractKeywordsResponse", true));
    add(Def(NODE_TYPE_QUERY_RECOMMENDATION, "/query_recommend.QueryRecommend/Recommend",
            "query_recommend.QueryRecommendRequest", "query_recommend.QueryRecommendResponse", true));
    add(Def(NODE_TYPE_SUMMARIZE, "/ai_chat.AIChat/Summary", "ai_chat.SummaryRequest", "ai_chat.SummaryResponse", true));
    add(Def(NODE_TYPE_VLM, "/vlm.Vlm/Add", "vlm.AddRequest", "vlm.AddResponse", true, FormatDescriptionText));
    add(Def(NODE_TYPE_NER, "/annotator.Annotator/Tag", "annotator.TagRequest", "annotator.TagResponse", true));
    add(Def(NODE_TYPE_EMBEDDING, "/vlm.Vlm/AddClipsByContentType", "vlm.AddClipsByContentTypeRequest",
            "vlm.AddClipsByContentTypeResponse", true));
    add(Def(NODE_TYPE_MM_CLS, "/annotator.Annotator/MultiModelClassification",
            "annotator.MultiModelClassificationRequest", "annotator.MultiModelClassificationResponse", true));
    add(Def(NODE_TYPE_VLM_DESCRIPTION_EMBEDDING, "/vlm.Vlm/AddDescriptionEmbeddings",
            "vlm.AddDescriptionEmbeddingsRequest", "vlm.AddDescriptionEmbeddingsResponse", true));
    add(Def(NODE_TYPE_SEGMENT_IMAGE_EMBEDDING, "/vlm.Vlm/AddSegmentImageEmbeddings",
            "vlm.AddSegmentImageEmbeddingsRequest", "vlm.AddSegmentImageEmbeddingsResponse", true));

    t->cloud[NODE_TYPE_FACE] = Def(NODE_TYPE_FACE, "/asset_manager.AssetManager/Analyse",
                                   "asset_manager.AnalyseRequest", "asset_manager.AnalyseResponse", true);

    auto m = [&](const char* method, const char* req, const char* resp, bool streaming) {
      t->by_method[method] = Def(NODE_TYPE_DYNAMIC_BREL, method, req, resp, streaming);
    };
    m("/speaker.Speaker/MatchFileSpeakers", "speaker.MatchFileSpeakersRequest", "speaker.DiarizationResponse", true);
    m("/clip.Clip/ImportPack", "clip.ImportPackRequest", "clip.ImportPackResponse", false);
    m("/vlm.Vlm/ImportPack", "vlm.ImportPackRequest", "vlm.ImportPackResponse", false);
    m("/faceset.Faceset/MergeFaceDB", "faceset.MergeFaceDBRequest", "faceset.MergeFaceDBResponse", false);
    m("/voice.Voice/MergeVoiceDB", "voice.MergeVoiceDBRequest", "voice.MergeVoiceDBResponse", false);
    m("/ai_chat.AIChat/QueryIntention", "ai_chat.QueryIntentionRequest", "ai_chat.QueryIntentionResponse", false);
    m("/ai_chat.AIChat/IntentClassify", "ai_chat.IntentClassifyRequest", "ai_chat.IntentClassifyResponse", false);
    m("/ai_chat.AIChat/GlobalSummary", "ai_chat.GlobalSummaryRequest", "ai_chat.GlobalSummaryResponse", false);
    m("/vlm.Vlm/SearchText", "vlm.SearchTextRequest", "vlm.SearchTextResponse", false);
    m("/rerank.Rerank/Rerank", "rerank.RerankRequest", "rerank.RerankResponse", true);
    m("/rerank.Rerank/AIOverview", "rerank.AIOverviewRequest", "rerank.AIOverviewResponse", true);
    m("/segment.Segment/ScriptCut", "segment.ScriptCutRequest", "segment.ScriptCutResponse", true);
    m("/asr.Asr/IsCorrectionSupported", "asr.IsCorrectionSupportedRequest", "asr.IsCorrectionSupportedResponse",
      false);
    m("/search_orchestrator.SearchOrchestrator/Search", "search_orchestrator.SearchRequest",
      "search_orchestrator.SearchResponse", true);
    return t;
  }();
  return *tables;
}

}  // namespace

const BrelTaskDef* LookupNodeType(NodeType type, bool cloud) {
  const Tables& t = GetTables();
  if (cloud) {
    if (auto it = t.cloud.find(type); it != t.cloud.end()) return &it->second;
  }
  auto it = t.by_node.find(type);
  return it == t.by_node.end() ? nullptr : &it->second;
}

const BrelTaskDef* LookupMethod(const std::string& path) {
  const Tables& t = GetTables();
  auto it = t.by_method.find(path);
  return it == t.by_method.end() ? nullptr : &it->second;
}

std::vector<const BrelTaskDef*> AllTaskDefs() {
  const Tables& t = GetTables();
  std::vector<const BrelTaskDef*> out;
  for (auto& [k, v] : t.by_node) out.push_back(&v);
  for (auto& [k, v] : t.cloud) out.push_back(&v);
  for (auto& [k, v] : t.by_method) out.push_back(&v);
  return out;
}

namespace {

// Go's protojson writes an unset singular message field as null when asked for unpopulated
// fields; protobuf's C++ printer leaves it out. Put the nulls back, recursively.
void AddNulls(const pb::Message& msg, nlohmann::ordered_json* obj) {
  if (!obj->is_object()) return;
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    // Members of a oneof, proto3 optional fields included, are left out while unset.
    if (f->containing_oneof() != nullptr) continue;
    const std::string& name = f->json_name();
    if (f->is_repeated()) {
      auto it = obj->find(name);
      if (it == obj->end() || !it->is_array()) continue;
      for (int k = 0; k < r->FieldSize(msg, f) && k < static_cast<int>(it->size()); ++k)
        AddNulls(r->GetRepeatedMessage(msg, f, k), &(*it)[k]);
      continue;
    }
    if (!r->HasField(msg, f)) {
      (*obj)[name] = nullptr;
    } else if (auto it = obj->find(name); it != obj->end()) {
      AddNulls(r->GetMessage(msg, f), &*it);
    }
  }
}

}  // namespace

go::Error MarshalPayload(const pb::Message& message, std::string* out) {
  pb::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = false;
  std::string text;
  auto status = pb::util::MessageToJsonString(message, &text, opts);
  if (!status.ok()) return go::New(std::string(status.message()));
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    *out = text;
    return nullptr;
  }
  AddNulls(message, &doc);
  *out = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nullptr;
}

go::Error UnmarshalStrict(const std::string& json, pb::Message* message) {
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto status = pb::util::JsonStringToMessage(json, message, opts);
  if (!status.ok()) return go::New(std::string(status.message()));
  return nullptr;
}

}  // namespace worker
