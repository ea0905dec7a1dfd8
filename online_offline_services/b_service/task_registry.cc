#include "online_offline_services/b_service/task_registry.h"

#include <algorithm>

namespace b_service {

namespace {

const std::vector<ModelGroupRegistryEntry>& builtin_model_groups() {
  static const std::vector<ModelGroupRegistryEntry> table = {
      {"vorn_l2",
       "base",
       {"chat", "classification", "classification_domain", "classification_form", "classification_keypoints",
        "classification_topic", "correct", "intent_classify", "keyword_extraction", "query_generation2",
        "script_segmenter", "summarize_kv", "summarize_segment", "summarize_whole", "summary", "summary_global",
        "summary_title", "translation"},
       false},
      {"vorn_zi11", "ner", {"intention", "ner"}, false},
      {"vorn_l2", "summarize_segment", {"summarize_segment"}, false},
      {"vorn_l2", "summarize_whole", {"summarize_whole"}, false},
      {"vorn_l2", "summarize_kv", {"summarize_kv"}, false},
      {"vorn_l2", "query_generation2", {"query_generation2"}, false},
      {"vorn_l2", "keyword_extraction", {"keyword_extraction"}, false},
      {"vorn_l2", "classification", {"classification"}, false},
      {"vorn_l2", "intent_classify", {"intent_classify"}, false},
      {"vorn_l2",
       "classification_multi",
       {"classification_domain", "classification_form", "classification_keypoints", "classification_topic"},
       false},
      {"vorn_l2", "vlm", {"vlm"}, false},
      {"vorn_r5",
       "reranker",
       {"embedding", "graph_splitter", "image-embedding", "moment_generation", "rerank", "script_segmenter"},
       false},
      {"vorn_r5", "video_classification", {"video_classification"}, false},
      {"vorn_r5", "video_clips", {"video_clips"}, false},
      {"vorn_di12", "face", {"face"}, false},
      {"vorn_di12", "extract_subtitle", {"extract_subtitle"}, false},
      {"vorn_di12", "video_shot_label", {"video_shot_label"}, true},
      {"vorn_a10", "asr", {"asr_offline", "asr_streaming"}, false},
      {"vorn_s14", "speaker", {"speaker"}, false},
      {"vorn_s14", "vad", {"vad_offline"}, false},
      {"vorn_s14", "embedding", {"audio_embedding"}, false},
      {"vorn_mc1", "multimodal_classification", {"multimodal_classification"}, false},
      {"vorn_vc13", "video_clips_service", {"video_clips_service"}, false},
  };
  return table;
}

TaskRegistryEntry task(const char* name, std::vector<TaskModelBinding> bindings, std::vector<std::string> memory,
                       std::vector<std::string> lora = {}, bool single = false) {
  return {name, std::move(bindings), std::move(memory), std::move(lora), single};
}

// One binding whose service-side task has the public name, on one model group.
TaskRegistryEntry simple(const char* name, const char* target, const char* model, std::vector<std::string> memory) {
  return task(name, {{target, model, name}}, std::move(memory));
}

// An adapter task of the language service: its own model group over "base".
TaskRegistryEntry adapter(const char* name, const char* model, bool single) {
  return task(name, {{"vorn_l2", model, name}}, {"base", model}, {model}, single);
}

const std::vector<TaskRegistryEntry>& builtin_tasks() {
  static const std::vector<TaskRegistryEntry> table = {
      simple("chat", "vorn_l2", "base", {"base"}),
      simple("correct", "vorn_l2", "base", {"base"}),
      simple("translation", "vorn_l2", "base", {"base"}),
      simple("summary", "vorn_l2", "base", {"base"}),
      simple("summary_title", "vorn_l2", "base", {"base"}),
      simple("summary_global", "vorn_l2", "base", {"base"}),
      task("script_segmenter", {{"vorn_l2", "base", "script_segmenter"}, {"vorn_r5", "reranker", "script_segmenter"}},
           {"base", "reranker"}),
      simple("ner", "vorn_zi11", "ner", {"ner"}),
      task("ner_summary", {{"vorn_zi11", "ner", "ner"}}, {"ner"}),
      adapter("summarize_segment", "summarize_segment", true),
      adapter("summarize_whole", "summarize_whole", true),
      adapter("summarize_kv", "summarize_kv", true),
      adapter("query_generation2", "query_generation2", true),
      adapter("keyword_extraction", "keyword_extraction", false),
      simple("intention", "vorn_zi11", "ner", {"ner"}),
      adapter("classification", "classification", true),
      adapter("intent_classify", "intent_classify", true),
      task("classification_form", {{"vorn_l2", "classification_multi", "classification_form"}},
           {"base", "classification_multi"}, {"classification_multi"}),
      task("classification_domain", {{"vorn_l2", "classification_multi", "classification_domain"}},
           {"base", "classification_multi"}, {"classification_multi"}),
      task("classification_keypoints", {{"vorn_l2", "classification_multi", "classification_keypoints"}},
           {"base", "classification_multi"}, {"classification_multi"}),
      task("classification_topic", {{"vorn_l2", "classification_multi", "classification_topic"}},
           {"base", "classification_multi"}, {"classification_multi"}),
      simple("embedding", "vorn_r5", "reranker", {"reranker"}),
      simple("image-embedding", "vorn_r5", "reranker", {"reranker"}),
      simple("rerank", "vorn_r5", "reranker", {"reranker"}),
      simple("graph_splitter", "vorn_r5", "reranker", {"reranker"}),
      simple("moment_generation", "vorn_r5", "reranker", {"reranker"}),
      simple("face", "vorn_di12", "face", {"face"}),
      simple("extract_subtitle", "vorn_di12", "extract_subtitle", {"extract_subtitle"}),
      simple("video_shot_label", "vorn_di12", "video_shot_label", {"video_shot_label"}),
      simple("video_classification", "vorn_r5", "video_classification", {"video_classification"}),
      simple("video_clips", "vorn_r5", "video_clips", {"video_clips"}),
      simple("video_clips_service", "vorn_vc13", "video_clips_service", {"video_clips_service"}),
      simple("multimodal_classification", "vorn_mc1", "multimodal_classification", {"multimodal_classification"}),
      simple("asr_offline", "vorn_a10", "asr", {"asr"}),
      simple("asr_streaming", "vorn_a10", "asr", {"asr"}),
      simple("speaker", "vorn_s14", "speaker", {"speaker"}),
      simple("vad_offline", "vorn_s14", "vad", {"vad"}),
      task("audio_embedding", {{"vorn_s14", "embedding", "audio_embedding"}}, {"embedding"}),
  };
  return table;
}

GroupTaskRegistryEntry group(const char* name, const char* base, const char* target, const char* model,
                             std::vector<std::string> memory, std::vector<std::string> lora = {}, bool l2 = false) {
  return {name, base, {{target, model}}, std::move(memory), std::move(lora), l2};
}

const std::vector<GroupTaskRegistryEntry>& builtin_group_tasks() {
  static const std::vector<GroupTaskRegistryEntry> table = {
      group("base", "", "vorn_l2", "base", {"base"}, {}, true),
      group("ner", "", "vorn_zi11", "ner", {"ner"}),
      group("classification_multi", "base", "vorn_l2", "classification_multi", {"classification_multi"},
            {"classification_multi"}),
      group("vlm", "base", "vorn_l2", "vlm", {"base", "vlm"}, {"vlm"}),
      group("reranker", "", "vorn_r5", "reranker", {"reranker"}),
      group("face", "", "vorn_di12", "face", {"face"}),
      group("extract_subtitle", "", "vorn_di12", "extract_subtitle", {"extract_subtitle"}),
      group("video_shot_label", "", "vorn_di12", "video_shot_label", {"video_shot_label"}),
      group("asr", "", "vorn_a10", "asr", {"asr"}),
      group("speaker", "", "vorn_s14", "speaker", {"speaker"}),
      group("vad", "", "vorn_s14", "vad", {"vad"}),
      group("audio_embedding", "", "vorn_s14", "embedding", {"embedding"}),
      group("video_classification", "", "vorn_r5", "video_classification", {"video_classification"}),
      group("video_clips", "", "vorn_r5", "video_clips", {"video_clips"}),
      group("video_clips_service", "", "vorn_vc13", "video_clips_service", {"video_clips_service"}),
      group("multimodal_classification", "", "vorn_mc1", "multimodal_classification", {"multimodal_classification"}),
  };
  return table;
}

}  // namespace

void rebuild_indexes(TaskRegistryState& r);

std::vector<ModelGroupRegistryEntry> default_model_group_registry() { return builtin_model_groups(); }
std::vector<TaskRegistryEntry> default_task_registry() { return builtin_tasks(); }
std::vector<GroupTaskRegistryEntry> default_group_task_registry() { return builtin_group_tasks(); }

TaskRegistryState& registry() {
  // Starts with the built-in tables, not yet normalised, and their indexes.
  static TaskRegistryState* state = [] {
    auto* s = new TaskRegistryState;
    s->model_group_registry = default_model_group_registry();
    s->task_registry = default_task_registry();
    s->group_task_registry = default_group_task_registry();
    rebuild_indexes(*s);
    return s;
  }();
  return *state;
}

std::string model_group_key(const std::string& target, const std::string& model) { return target + ":" + model; }

void rebuild_model_group_indexes() { rebuild_indexes(registry()); }

void rebuild_indexes(TaskRegistryState& r) {
  r.model_group_task_index.clear();
  r.reset_only_model_groups.clear();
  for (const ModelGroupRegistryEntry& e : r.model_group_registry) {
    const std::string key = model_group_key(e.target, e.model);
    r.model_group_task_index[key] = e.tasks;
    if (e.reset_only) r.reset_only_model_groups.insert(key);
  }
}

void add_task_model_binding(std::vector<TaskModelBinding>& list, const std::string& target, const std::string& model,
                            const std::string& task) {
  if (target.empty() || model.empty() || task.empty()) return;
  TaskModelBinding b{target, model, task};
  if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(std::move(b));
}

void add_unique_model_group_ref(std::vector<ModelGroupRef>& list, const std::string& target, const std::string& model) {
  if (target.empty() || model.empty()) return;
  ModelGroupRef ref{target, model};
  if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
}

const GroupTaskRegistryEntry* find_group_task(const std::string& name) {
  for (const GroupTaskRegistryEntry& e : registry().group_task_registry) {
    if (e.task == name) return &e;
  }
  return nullptr;
}

const TaskRegistryEntry* find_task_registry_entry(const std::string& name) {
  for (const TaskRegistryEntry& e : registry().task_registry) {
    if (e.task == name) return &e;
  }
  return nullptr;
}

void add_registry_task_bindings(const std::string& name, std::vector<TaskModelBinding>& list) {
  const TaskRegistryState& r = registry();
  if (const GroupTaskRegistryEntry* g = find_group_task(name)) {
    for (const auto& [target, model] : g->model_groups) {
      const auto it = r.model_group_task_index.find(model_group_key(target, model));
      if (it == r.model_group_task_index.end()) continue;
      for (const std::string& t : it->second) add_task_model_binding(list, target, model, t);
    }
    return;
  }
  for (const TaskRegistryEntry& e : r.task_registry) {
    if (e.task != name) continue;
    for (const TaskModelBinding& b : e.bindings) add_task_model_binding(list, b.target, b.model, b.task);
  }
}

}  // namespace b_service
