#include "center/genpb/node_type.h"

#include <utility>

namespace norvik::center {

namespace {

struct TextForm {
  NodeType type;
  std::string_view text;   // what ToString writes
  std::string_view alias;  // a further text ParseNodeType accepts, or empty
};

constexpr TextForm kTextForms[] = {
    {NODE_TYPE_PROBE, "probe", ""},
    {NODE_TYPE_TRANSCODE, "transcode", ""},
    {NODE_TYPE_AUDIO_EXTRACT, "audio-extract", ""},
    {NODE_TYPE_ASR, "asr", ""},
    {NODE_TYPE_FACE, "face", "face-detection"},
    {NODE_TYPE_SPEAKER_DETECTION, "speaker-detection", "speaker-recognition"},
    {NODE_TYPE_VOICE, "voice", "voice-detection"},
    {NODE_TYPE_CLIP, "clip", ""},
    {NODE_TYPE_ASR_CORRECTION, "asr-correction", ""},
    {NODE_TYPE_SEGMENTATION, "segmentation", ""},
    {NODE_TYPE_AI_SUMMARIZE, "ai-summarize", ""},
    {NODE_TYPE_TITLE_GENERATION, "title-generation", ""},
    {NODE_TYPE_ASR_TRANSLATION, "asr-translation", "asr-translate"},
    {NODE_TYPE_TEMPLATED_SUMMARIZATION, "templated-summarization", ""},
    {NODE_TYPE_CLASSIFICATION_VIDEO, "classification-video", ""},
    {NODE_TYPE_CLASSIFICATION, "classification", ""},
    {NODE_TYPE_CAMERA_TAGGING, "camera-tagging", ""},
    {NODE_TYPE_TAGGING, "tagging", ""},
    {NODE_TYPE_QUERY_RECOMMENDATION, "query-recommendation", ""},
    {NODE_TYPE_TRANSLATE, "translate", ""},
    {NODE_TYPE_SUMMARIZE, "summarize", "summarization"},
    {NODE_TYPE_VLM, "vlm", ""},
    {NODE_TYPE_FILE_SYNC, "file-sync", ""},
    {NODE_TYPE_MOCK_ECHO, "mock.echo", ""},
    {NODE_TYPE_LLM_CHAT, "llm.chat", ""},
    {NODE_TYPE_NER, "ner", ""},
    {NODE_TYPE_EMBEDDING, "embedding", ""},
    {NODE_TYPE_SCRIPT_TRANSFORM, "script-transform", ""},
    {NODE_TYPE_DYNAMIC_BREL, "dynamic-brel", ""},
    {NODE_TYPE_MM_CLS, "mm_cls", ""},
    {NODE_TYPE_NODE_INGEST, "node-ingest", ""},
    {NODE_TYPE_VLM_DESCRIPTION_EMBEDDING, "vlm-description-embedding", ""},
    {NODE_TYPE_SEGMENT_IMAGE_EMBEDDING, "segment-image-embedding", ""},
};

void StripPrefix(std::string_view* text, std::string_view prefix) {
  if (text->substr(0, prefix.size()) == prefix) text->remove_prefix(prefix.size());
}

// What ParseNodeType compares: the prefixes dropped (each at most once, in this order) and
// every "_" read as "-". Text forms go through it too, so "mock.echo" is matched as "echo".
std::string Normalize(std::string_view text) {
  StripPrefix(&text, "media.");
  StripPrefix(&text, "mock.");
  StripPrefix(&text, "llm.");
  std::string out(text);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

const google::protobuf::EnumValueDescriptor* ValueDescriptor(NodeType type) {
  return NodeType_descriptor()->FindValueByNumber(static_cast<int>(type));
}

}  // namespace

std::string_view ToString(NodeType type) {
  for (const auto& form : kTextForms) {
    if (form.type == type) return form.text;
  }
  return "unspecified";
}

NodeType ParseNodeType(std::string_view text) {
  static const auto* accepted = [] {
    auto* map = new std::unordered_map<std::string, NodeType>();
    for (const auto& form : kTextForms) {
      map->emplace(Normalize(form.text), form.type);
      if (!form.alias.empty()) map->emplace(std::string(form.alias), form.type);
    }
    return map;
  }();
  auto it = accepted->find(Normalize(text));
  return it == accepted->end() ? NODE_TYPE_UNSPECIFIED : it->second;
}

const std::unordered_map<std::string, std::string>& MethodToTaskType() {
  static const auto* table = [] {
    static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
        {"/asset_manager.AssetManager/Analyse", "face"},
        {"/asset_manager.AssetManager/AnalyseVideo", "face"},
        {"/speaker.Speaker/Detect", "speaker-detection"},
        {"/speaker.Speaker/Diarization", "voice"},
        {"/asr.Asr/Recognize", "asr"},
        {"/asr.Asr/Correct", "asr-correction"},
        {"/vlm.Vlm/GetSegments", "clip"},
        {"/annotator.Annotator/CameraTag", "camera-tagging"},
        {"/vlm.Vlm/Add", "vlm"},
        {"/vlm.Vlm/AddDescriptionEmbeddings", "vlm-description-embedding"},
        {"/vlm.Vlm/AddSegmentImageEmbeddings", "segment-image-embedding"},
        {"/segment.Segment/Segment", "segmentation"},
        {"/annotator.Annotator/ExtractKeywords", "tagging"},
        {"/annotator.Annotator/AssetClassification", "classification"},
        {"/annotator.Annotator/MultiModelClassification", "mm_cls"},
        {"/annotator.Annotator/GenerateTitle", "title-generation"},
        {"/query_recommend.QueryRecommend/Recommend", "query-recommendation"},
        {"/asr_translate.AsrTranslate/Translate", "asr-translation"},
        {"/vlm.Vlm/AddClipsByContentType", "chunk-to-index"},
        {"/ai_chat.AIChat/Summary", "ai-summarize"},
        {"/annotator.Annotator/Tag", "ner"},
    };
    auto* map = new std::unordered_map<std::string, std::string>();
    for (const auto& [path, task_type] : kMethods) {
      std::string dotted(path.substr(1));
      for (char& c : dotted) {
        if (c == '/') c = '.';
      }
      map->emplace(std::string(path), std::string(task_type));
      map->emplace(std::move(dotted), std::string(task_type));
    }
    return map;
  }();
  return *table;
}

std::optional<std::string> LookupTaskTypeByMethod(std::string_view method) {
  const std::string_view cut = method.substr(0, method.find('@'));
  std::string key(cut.substr(0, 1) == "/" ? cut.substr(1) : cut);
  for (char& c : key) {
    if (c == '/') c = '.';
  }
  const auto& table = MethodToTaskType();
  if (auto it = table.find(key); it != table.end()) return it->second;
  if (auto it = table.find(std::string(cut)); it != table.end()) return it->second;
  return std::nullopt;
}

std::optional<int32_t> DefaultMaxParallelOption(NodeType type) {
  const auto* value = ValueDescriptor(type);
  if (value == nullptr || !value->options().HasExtension(default_max_parallel)) return std::nullopt;
  return value->options().GetExtension(default_max_parallel);
}

std::optional<bool> ResourceBoundOption(NodeType type) {
  const auto* value = ValueDescriptor(type);
  if (value == nullptr || !value->options().HasExtension(is_resource_bound)) return std::nullopt;
  return value->options().GetExtension(is_resource_bound);
}

int32_t GetMaxParallel(NodeType type, std::optional<int32_t> fallback) {
  if (auto option = DefaultMaxParallelOption(type)) return *option;
  return fallback.value_or(2);
}

bool IsResourceBound(NodeType type) { return ResourceBoundOption(type).value_or(true); }

bool IsStreamingNodeType(NodeType type) {
  switch (type) {
    case NODE_TYPE_ASR:
    case NODE_TYPE_FACE:
    case NODE_TYPE_SPEAKER_DETECTION:
    case NODE_TYPE_VOICE:
    case NODE_TYPE_CLIP:
    case NODE_TYPE_ASR_CORRECTION:
    case NODE_TYPE_SEGMENTATION:
    case NODE_TYPE_AI_SUMMARIZE:
    case NODE_TYPE_TITLE_GENERATION:
    case NODE_TYPE_ASR_TRANSLATION:
    case NODE_TYPE_CLASSIFICATION_VIDEO:
    case NODE_TYPE_CLASSIFICATION:
    case NODE_TYPE_CAMERA_TAGGING:
    case NODE_TYPE_TAGGING:
    case NODE_TYPE_QUERY_RECOMMENDATION:
    case NODE_TYPE_SUMMARIZE:
    case NODE_TYPE_VLM:
    case NODE_TYPE_LLM_CHAT:
    case NODE_TYPE_NER:
    case NODE_TYPE_EMBEDDING:
    case NODE_TYPE_DYNAMIC_BREL:
    case NODE_TYPE_MM_CLS:
    case NODE_TYPE_VLM_DESCRIPTION_EMBEDDING:
    case NODE_TYPE_SEGMENT_IMAGE_EMBEDDING:
      return true;
    default:
      return false;
  }
}

}  // namespace norvik::center
