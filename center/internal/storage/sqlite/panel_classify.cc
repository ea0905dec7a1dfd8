#include "center/internal/storage/sqlite/panel_classify.h"

#include <algorithm>
#include <cmath>

namespace norvik::storage {

namespace {

constexpr int kNoStage = 3;

bool IsQueuedWorkflow(int status) {
  return status == center::WORKFLOW_STATUS_PENDING || status == center::WORKFLOW_STATUS_PAUSED ||
         status == center::WORKFLOW_STATUS_PARKED;
}

bool SkippedFor(const std::string& asset_type, int stage) {
  return (asset_type == "audio" && stage == 1) || (asset_type == "text" && stage == 0);
}

// A node's progress as a percentage: nothing (or nonsense) is 0, a fraction is scaled, and
// anything beyond 100 is capped.
double PercentOf(double progress) {
  if (!std::isfinite(progress) || progress <= 0) return 0;
  if (progress <= 1) progress *= 100;
  return std::min(progress, 100.0);
}

const char* AliasOf(const std::string& first_id) {
  if (first_id == "asr_correction") return "moment_generation";
  if (first_id == "stage_generation") return "refresh_auto_entities";
  if (first_id == "finalize_generation") return "record_processing_completion";
  return nullptr;
}

center::TaskPanelStage Stage(center::TaskPanelStageStatus status, uint32_t progress) {
  center::TaskPanelStage stage;
  stage.set_status(status);
  stage.set_progress(progress);
  return stage;
}

}  // namespace

const std::array<std::vector<PanelSlot>, 3>& panelSlots() {
  static const std::array<std::vector<PanelSlot>, 3> slots = {{
      {
          {{"transcode"}, 0.10},
          {{"face"}, 0.10},
          {{"speaker_detection"}, 0.05},
          {{"voice"}, 0.05},
          {{"asr"}, 0.35},
          {{"asr_correction"}, 0.10},
          {{"segmentation"}, 0.05},
          {{"clip"}, 0.05},
          {{"segment_image_embedding"}, 0.05},
          {{"camera_tagging"}, 0.05},
          {{"mm_cls"}, 0.05},
      },
      {
          {{"vlm"}, 0.82},
          {{"vlm_description_embedding"}, 0.05},
          {{"segment_summary", "ai_summarize_seg"}, 0.08},
          {{"whole_summary", "ai_summarize_whole"}, 0.02},
          {{"title_generation"}, 0.03},
      },
      {
          {{"speech_ner"}, 0.25},
          {{"visual_ner"}, 0.20},
          {{"class_asset"}, 0.05},
          {{"class_asset_struct"}, 0.05},
          {{"project_tagging", "tagging"}, 0.15},
          {{"query_recommendation"}, 0.05},
          {{"stage_generation"}, 0.04},
          {{"speech_embedding"}, 0.05},
          {{"summary_embedding"}, 0.05},
          {{"ner_embedding"}, 0.05},
          {{"person_embedding"}, 0.05},
          {{"finalize_generation"}, 0.01},
      },
  }};
  return slots;
}

std::vector<std::string> panelSlotIDs(const PanelSlot& slot, uint32_t version) {
  std::vector<std::string> ids;
  if (version >= 2 && !slot.ids.empty()) {
    if (const char* alias = AliasOf(slot.ids.front())) ids.emplace_back(alias);
  }
  ids.insert(ids.end(), slot.ids.begin(), slot.ids.end());
  return ids;
}

const std::map<std::string, int>& panelErrorStages() {
  static const std::map<std::string, int> stages = [] {
    std::map<std::string, int> m;
    for (const char* id : {"probe", "correction_support", "prepare_correction", "resolve_transcript",
                           "resolve_visual_segments", "select_segmentation_source"}) {
      m[id] = 0;
    }
    for (const char* id : {"align_segments", "prepare_segment_summary", "prepare_whole_summary", "prepare_title"}) {
      m[id] = 1;
    }
    for (const char* id : {"publish_media_metadata", "publish_media_ready", "prepare_classification",
                           "prepare_speech_entities", "prepare_visual_entities", "prepare_tagging",
                           "prepare_speech_embedding", "prepare_summary_embedding", "prepare_ner_embedding",
                           "prepare_person_embedding"}) {
      m[id] = 2;
    }
    return m;
  }();
  return stages;
}

int panelFailureStage(const std::string& template_node_id, uint32_t version) {
  const auto& slots = panelSlots();
  for (int stage = 0; stage < 3; ++stage) {
    for (const PanelSlot& slot : slots[stage]) {
      const std::vector<std::string> ids = panelSlotIDs(slot, version);
      if (std::find(ids.begin(), ids.end(), template_node_id) != ids.end()) return stage;
    }
  }
  const auto& errors = panelErrorStages();
  auto it = errors.find(template_node_id);
  return it != errors.end() ? it->second : -1;
}

PanelClassification classifyPanelVersion(const std::string& asset_type, int workflow_status,
                                         const std::map<std::string, panelNode>& nodes, uint32_t version) {
  const bool v2 = version >= 2;
  const bool queued = v2 && IsQueuedWorkflow(workflow_status);

  // The earliest stage a failed node is charged to; a failed workflow without one blames the
  // last stage.
  int error_stage = kNoStage;
  for (const auto& [id, node] : nodes) {
    if (node.Status != center::NODE_STATUS_FAILED) continue;
    const int stage = panelFailureStage(id, version);
    if (stage >= 0) error_stage = std::min(error_stage, stage);
  }
  if (error_stage == kNoStage && workflow_status == center::WORKFLOW_STATUS_FAILED) error_stage = 2;

  PanelClassification out;
  const auto& slots = panelSlots();
  for (int i = 0; i < 3; ++i) {
    const bool skipped = SkippedFor(asset_type, i);
    center::TaskPanelStage& stage = out.stages[i];
    stage = Stage(skipped ? center::TASK_PANEL_STAGE_STATUS_SKIPPED : center::TASK_PANEL_STAGE_STATUS_WAIT, 0);
    if (workflow_status == center::WORKFLOW_STATUS_SUCCEEDED) {
      if (!skipped) stage = Stage(center::TASK_PANEL_STAGE_STATUS_DONE, 100);
      continue;
    }
    if (skipped && i != error_stage) continue;

    double sum = 0;
    int found = 0, done = 0, succeeded = 0;
    bool running = false;
    for (const PanelSlot& slot : slots[i]) {
      const panelNode* node = nullptr;
      for (const std::string& id : panelSlotIDs(slot, version)) {
        auto it = nodes.find(id);
        if (it != nodes.end()) {
          node = &it->second;
          break;
        }
      }
      if (node == nullptr) continue;
      double percent;
      if (node->Status == center::NODE_STATUS_SUCCEEDED || node->Status == center::NODE_STATUS_SKIPPED) {
        ++done;
        if (node->Status == center::NODE_STATUS_SUCCEEDED) ++succeeded;
        percent = 100;
      } else {
        percent = PercentOf(node->Progress);
      }
      sum += slot.weight * percent;
      ++found;
      running = running || node->Status == center::NODE_STATUS_RUNNING;
    }
    // Only DONE shows 100: a stage whose weights add up to 99.7 is not finished.
    const uint32_t progress = static_cast<uint32_t>(std::clamp(std::floor(sum), 0.0, 99.0));
    // Every entry of the stage, not only the ones present: nodes still waiting to run are not
    // loaded, and their absence must not make a stage look finished.
    const bool all_done = done == static_cast<int>(slots[i].size());

    if (i == error_stage) {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_ERROR, progress);
    } else if (v2 && error_stage < i && all_done && succeeded < done) {
      // Skipped because an earlier stage failed: not finished, only waiting for a retry.
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_WAIT, 0);
    } else if (found == 0) {
      // The start status stays.
    } else if (all_done) {
      if (succeeded > 0 || !(asset_type.empty() || skipped)) {
        stage = Stage(center::TASK_PANEL_STAGE_STATUS_DONE, 100);
      } else {
        stage = Stage(center::TASK_PANEL_STAGE_STATUS_SKIPPED, 0);
      }
    } else if (queued) {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_WAIT, progress);
    } else if (running) {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_PROCESSING, progress);
    } else if (progress == 0) {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_WAIT, 0);
    } else if (v2 && workflow_status == center::WORKFLOW_STATUS_FAILED) {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_WAIT, progress);
    } else {
      stage = Stage(center::TASK_PANEL_STAGE_STATUS_PROCESSING, progress);
    }
  }

  bool finished = true;
  for (const auto& stage : out.stages) {
    finished = finished && (stage.status() == center::TASK_PANEL_STAGE_STATUS_DONE ||
                            stage.status() == center::TASK_PANEL_STAGE_STATUS_SKIPPED);
  }
  if (finished) {
    out.classification = center::TASK_PANEL_CLASSIFICATION_DONE;
    return out;
  }
  out.classification = center::TASK_PANEL_CLASSIFICATION_QUEUEING;
  for (const auto& stage : out.stages) {
    if (stage.status() == center::TASK_PANEL_STAGE_STATUS_ERROR) {
      out.classification = center::TASK_PANEL_CLASSIFICATION_ERROR;
      break;
    }
    if (stage.status() == center::TASK_PANEL_STAGE_STATUS_PROCESSING) {
      out.classification = center::TASK_PANEL_CLASSIFICATION_ANALYZING;
      break;
    }
  }
  return out;
}

}  // namespace norvik::storage
