#include "engine/functions/zudivi/command_lines.h"

#include <cctype>
#include <filesystem>

#include "engine/functions/zudivi/supervisor.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace fs = std::filesystem;
using engine::log::WarnWithContextf;

std::string Join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const auto& part : parts) p /= part;
  return p.string();
}

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Service ids in table order, with their programs (99, the control plane, has none).
const std::vector<std::pair<int, std::string>>& Table() {
  static const std::vector<std::pair<int, std::string>> table = {
      {2, "vorn_l2"}, {4, "vorn_b4"}, {99, ""}, {5, "vorn_r5"}, {8, "vorn_c8"}, {10, "vorn_a10"},
      {14, "vorn_s14"}, {11, "vorn_zi11"}, {12, "vorn_di12"}};
  return table;
}

std::string Lookup(const std::map<int, std::string>& m, int id) {
  auto it = m.find(id);
  return it == m.end() ? std::string() : it->second;
}

// Builds the own arguments of one service; pairs whose module is missing are left out.
class Builder {
 public:
  Builder(const go::Context& ctx, const CommandLinePlan& plan, const std::string& program, std::vector<std::string>* out)
      : ctx_(ctx), plan_(plan), program_(program), out_(out) {}

  void Add(std::initializer_list<std::string> items) { out_->insert(out_->end(), items); }

  // The module's folder, or false when it is missing (warned) or broken (error kept).
  bool Dir(const std::string& module, std::string* dir) {
    if (err_) return false;
    if (go::Error e = ModelDir(ctx_, plan_, program_, module, dir)) err_ = e;
    return !err_ && !dir->empty();
  }
  // option, then a file of the module (or the folder itself when `file` is empty).
  void File(const std::string& module, const std::string& option, const std::string& file) {
    std::string dir;
    if (Dir(module, &dir)) Add({option, file.empty() ? dir : Join({dir, file})});
  }
  void Tools() {
    Add({"--ffmpeg-path", Join({plan_.tools, "zelkor_ffmpeg"}), "--ffprobe-path", Join({plan_.tools, "zelkor_ffprobe"})});
  }
  go::Error err() const { return err_; }

 private:
  const go::Context& ctx_;
  const CommandLinePlan& plan_;
  const std::string& program_;
  std::vector<std::string>* out_;
  go::Error err_;
};

void L2Args(Builder& b, const CommandLinePlan& plan) {
  b.Add({"--mlx-runtime", "mlx_affine_q8"});
  if (!plan.hybrid) {
    std::string dir;
    if (b.Dir("mtl", &dir)) b.Add({"--lora-vez", "translation=" + Join({dir, "w.bin"})});
    b.File("oc", "--opencc-dict-dir", "");
  }
  b.File("mbt", "--mlx-vez", "model.bin");
  b.File("aqv", "--coreml-vision-model", "w.mlpackage");
  static const struct {
    const char* task;
    const char* module;
    const char* option;
  } adapters[] = {{"summarize_segment", "ms", "--lora-vez"},     {"summarize_whole", "msw", "--lora-vez"},
                  {"summarize_kv", "mkv", "--lora-vez"},         {"query_generation2", "mqr", "--lora-vez"},
                  {"keyword_extraction", "ml", "--lora-vez"},    {"query", "mq", "--lora-vez"},
                  {"classification", "mt", "--lora-vez"},        {"intent_classify", "mit", "--lora-vez"},
                  {"vlm", "gv", "--gdn-state"},                  {"classification_multi", "mcm", "--lora-vez"}};
  for (const auto& a : adapters) {
    std::string dir;
    if (b.Dir(a.module, &dir)) b.Add({a.option, go::Sprintf("%s=%s", a.task, Join({dir, "w.bin"}))});
  }
}

void B4Args(Builder& b, const CommandLinePlan& plan) {
  b.File("oc", "--opencc-dict-dir", "");
  b.Add({"--router-config", plan.router_config});
  if (plan.hybrid) b.Add({"--is-hybrid"});
  if (std::string cp = Lookup(plan.services, 99); !cp.empty()) b.Add({"--router-control-endpoint", cp});
  for (const auto& [id, program] : Table()) {
    const std::string control = Lookup(plan.control_services, id);
    if (!program.empty() && !control.empty()) b.Add({"--vorn-control-endpoint", program + "=" + control});
  }
}

void R5Args(Builder& b, const CommandLinePlan& plan) {
  b.Add({"--service-backend", "mlx_jina"});
  b.File("mjt", "--mlx-vez", "model.bin");
  b.File("mjv", "--mlx-vision-vez", "model.bin");
  b.File("mr", "--lora-path", "r.bin");
  b.Add({"--video-classification-config", VornConfigPath(plan, "vorn_r5", "config_video_classification.yaml")});
  b.File("mvcc", "--video-classification-adapter", "w.bin");
  b.File("mvcct", "--video-classification-text-prompt", "w.o");
  std::string dir;
  if (b.Dir("vccv", &dir)) {
    b.Add({"--video-classification-learning-cv-onnx", Join({dir, "w.o"}), "--video-classification-learning-cv-config",
           Join({dir, "w.json"})});
  }
  b.Add({"--video-clips-config", VornConfigPath(plan, "vorn_r5", "config_video_clips.yaml")});
  b.File("mvcv", "--video-clips-classification-adapter", "w.bin");
  b.File("vct", "--video-clips-text-prompt", "w.o");
  b.File("mvc", "--video-clips-clustering-adapter", "w.bin");
  if (b.Dir("vcc", &dir)) {
    b.Add({"--video-clips-learning-cv-onnx", Join({dir, "w.o"}), "--video-clips-learning-cv-config",
           Join({dir, "w.json"})});
  }
  b.Tools();
}

void A10Args(Builder& b, const CommandLinePlan& plan) {
  if (plan.hybrid) {
    b.Add({"--is-hybrid"});
  } else {
    b.Add({"--asr-compute-units", kComputeUnits});
    b.File("amd", "--whisper-decoder-model", "w.bin");
    b.File("ane", "--whisper-encoder-model", "large.v3.turbo-encoder.mlpackage");
    b.File("ahw", "--hotword-file", "w.txt");
    b.File("wh", "--whisper-lid-head", "w.bin");
  }
  std::string dir;
  if (b.Dir("diarization", &dir)) {
    b.Add({"--pyannote-vad-model", Join({dir, "optimized_segmentation3.onnx"}), "--silero-vad-model",
           Join({dir, "svad.onnx"})});
  }
  b.Tools();
  b.File("p", "--punctuation-model", "w.o");
  b.File("oc", "--opencc-dict-dir", "");
}

void S14Args(const go::Context& ctx, Builder& b) {
  b.Add({"--speaker-compute-units", kComputeUnits});
  b.File("diarization", "--pyannote-vad-model", "optimized_segmentation3.onnx");
  std::string dir;
  if (b.Dir("spk", &dir)) {
    const std::string embedding = Join({dir, "embedding.mlpackage"});
    std::error_code ec;
    if (!fs::exists(embedding, ec)) WarnWithContextf(ctx, "%s is not exist", embedding);
    const std::string plda = Join({dir, "plda_bin"});
    b.Add({"--segmentation-model", Join({dir, "segmentation.mlpackage"}), "--embedding-model", embedding,
           "--xvec-transform-lda", Join({plda, "xvec_transform_lda.bin"}), "--xvec-transform-mean1",
           Join({plda, "xvec_transform_mean1.bin"}), "--xvec-transform-mean2", Join({plda, "xvec_transform_mean2.bin"}),
           "--plda-psi", Join({plda, "plda_psi_final.bin"}), "--plda-tr", Join({plda, "plda_tr_final.bin"}),
           "--plda-mu", Join({plda, "plda_mu.bin"})});
  }
  b.Add({"--segmentation-profile", "diarizen_wavlm_base"});
  b.Tools();
}

void DI12Args(Builder& b) {
  b.Add({"--face-compute-units", kComputeUnits, "--face-detect-compute-units", kComputeUnits,
         "--face-embedding-compute-units", kComputeUnits});
  b.File("ocr", "--ocr-model-dir", "");
  b.File("nface", "--face-model-dir", "");
  b.File("fq", "--face-quality-model-path", "w.o");
}

}  // namespace

int ServiceIDOf(const std::string& program) {
  for (const auto& [id, name] : Table()) {
    if (!name.empty() && name == program) return id;
  }
  return 0;
}

std::string GetModel(const PackageEntry& entry) {
  const std::string alias = TrimSpace(entry.alias);
  return alias.empty() ? TrimSpace(entry.package) : alias;
}

std::string VornConfigPath(const CommandLinePlan& plan, const std::string& program, const std::string& file) {
  const std::string root = Join({plan.zudivi_dir, "macos"});
  if (!plan.tier.empty()) {
    const std::string tiered = Join({root, "tier", plan.tier, program, file});
    std::error_code ec;
    if (fs::is_regular_file(tiered, ec)) return tiered;
  }
  return Join({root, program, file});
}

go::Error ModelDir(const go::Context& ctx, const CommandLinePlan& plan, const std::string& program,
                   const std::string& module, std::string* dir) {
  dir->clear();
  auto it = plan.packages.find(module);
  if (it == plan.packages.end()) {
    WarnWithContextf(ctx, "%s: missing model package %s; skipping its startup arguments", program, module);
    return nullptr;
  }
  *dir = Join({fs::path(plan.zudivi_dir).parent_path().string(), GetModel(it->second) + "_" + it->second.version});
  return nullptr;
}

std::string VornBundlePath(const std::string& executable, const std::string& cwd) {
  std::string exe = executable;
  if (exe.rfind("./", 0) == 0) exe = exe.substr(2);
  fs::path path(exe);
  if (path.is_relative()) path = fs::path(cwd) / path;
  const fs::path dir = path.parent_path();
  if (executable.find("debug") != std::string::npos) {
    return Join({dir.string(), "build", "dist", "darwin", "assetvault_server.bundle"});
  }
  return dir.string();
}

go::Error MakeServiceArgs(const go::Context& ctx, const CommandLinePlan& plan, const std::string& program,
                          std::vector<std::string>* args, std::string* readiness) {
  args->clear();
  const int id = ServiceIDOf(program);
  if (id == 0) {
    *readiness = kRouterReadyLine;
    *args = {plan.router_config, "--router-frontend", plan.frontend, "--log-file-dir", plan.appdata};
    for (const auto& [row, name] : Table()) {
      const std::string endpoint = Lookup(plan.services, row);
      if (!endpoint.empty()) {
        args->push_back("--backend-endpoint");
        args->push_back(go::Sprintf("%d=%s", row, endpoint));
      }
    }
    return nullptr;
  }
  *readiness = kServiceReadyLine;
  *args = {VornConfigPath(plan, program, "config_service.yaml"), "--data-dir", plan.appdata, "--zmq-endpoint",
           Lookup(plan.services, id), "--router-frontend", plan.frontend};
  if (std::string control = Lookup(plan.control_services, id); !control.empty()) {
    args->push_back("--control-endpoint");
    args->push_back(control);
  }
  Builder b(ctx, plan, program, args);
  switch (id) {
    case 2: L2Args(b, plan); break;
    case 4: B4Args(b, plan); break;
    case 5: R5Args(b, plan); break;
    case 10: A10Args(b, plan); break;
    case 14: S14Args(ctx, b); break;
    case 11: b.File("mn", "--ner-label-vez", "w.bin"); break;
    case 12: DI12Args(b); break;
    default: break;
  }
  return b.err();
}

}  // namespace engine::zudivi
