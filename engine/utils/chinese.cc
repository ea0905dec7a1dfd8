#include "engine/utils/chinese.h"

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "engine/tools/log/log.h"
#include "engine/utils/scrambled_file.h"
#include "engine/utils/text.h"
#include "go/strings.h"
#include "zrpc/errors/errors.h"

namespace engine::utils {

struct OpenCC::Dictionary {
  std::unordered_map<std::string, std::string> first_candidate;
};

namespace {

std::shared_ptr<OpenCC::Dictionary> BuildTextDictionary(std::string_view content) {
  auto dict = std::make_shared<OpenCC::Dictionary>();
  std::stringstream lines{std::string(content)};
  std::string line;
  while (std::getline(lines, line)) {
    line = TrimSpace(line);
    std::vector<std::string> fields = go::Split(line, "\t");
    if (fields.size() < 2) continue;
    std::string candidate;
    if (fields.size() == 2) {
      std::stringstream words(fields[1]);
      words >> candidate;
    } else {
      candidate = fields[1];
    }
    dict->first_candidate.emplace(fields[0], candidate);
  }
  return dict;
}

}  // namespace

std::string OpenCC::Convert(std::string_view input) const {
  std::string text(input);
  for (const Group& group : chain_) {
    std::vector<size_t> offsets = DecodeUtf8(text).offsets;
    std::string out;
    size_t chars = offsets.size() - 1;
    for (size_t pos = 0; pos < chars;) {
      size_t max_len = std::min<size_t>(10, chars - pos);
      bool matched = false;
      for (const auto& dict : group.dicts) {
        for (size_t len = max_len; len >= 1; --len) {
          std::string key = text.substr(offsets[pos], offsets[pos + len] - offsets[pos]);
          auto it = dict->first_candidate.find(key);
          if (it != dict->first_candidate.end()) {
            out += it->second;
            pos += len;
            matched = true;
            break;
          }
        }
        if (matched) break;
      }
      if (!matched) {
        out.append(text, offsets[pos], offsets[pos + 1] - offsets[pos]);
        ++pos;
      }
    }
    text = std::move(out);
  }
  return text;
}

namespace {

go::Error BuildNode(const go::Context& ctx, const nlohmann::json& node, const std::string& root,
                    std::vector<std::shared_ptr<OpenCC::Dictionary>>* dicts, std::vector<std::string>* files) {
  std::string type = node.is_object() && node.contains("type") && node["type"].is_string() ? node["type"].get<std::string>() : "";
  if (type == "txt" || type == "ocd2") {
    std::string file = node.contains("file") && node["file"].is_string() ? node["file"].get<std::string>() : "";
    std::string txt = file;
    if (size_t at = txt.find(".ocd2"); at != std::string::npos) txt.replace(at, 5, ".txt");
    std::string content;
    if (go::Error err = ReadEncryptedFile(ctx, (std::filesystem::path(root) / "dictionary" / txt).string(), &content)) {
      return err;
    }
    dicts->push_back(BuildTextDictionary(content));
    files->push_back(file);
    return go::Error();
  }
  if (type == "group") {
    if (node.contains("dicts") && node["dicts"].is_array()) {
      for (const auto& child : node["dicts"]) {
        if (go::Error err = BuildNode(ctx, child, root, dicts, files)) return err;
      }
    }
    return go::Error();
  }
  go::Error err = zrpc::errors::New(1000, "type should be txt or group");
  log::ErrorWithContextf(ctx, "invalid node type %s: %+v", type, err);
  return err;
}

}  // namespace

go::Error NewOpenCC(const go::Context& ctx, const std::string& path, std::unique_ptr<OpenCC>* out) {
  std::filesystem::path p(path);
  std::string root = p.parent_path().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() >= 7 && root.compare(root.size() - 7, 7, "/config") == 0) root.resize(root.size() - 7);
  std::string content;
  if (go::Error err = ReadEncryptedFile(ctx, path, &content)) return err;
  nlohmann::json config = nlohmann::json::parse(content, nullptr, false);
  if (config.is_discarded() || !config.is_object() ||
      (config.contains("conversion_chain") && !config["conversion_chain"].is_array() && !config["conversion_chain"].is_null())) {
    go::Error err = go::New("json: cannot unmarshal OpenCC configuration");
    log::ErrorWithContextf(ctx, "failed to unmarshal %s: %+v", path, err);
    return err;
  }
  auto cc = std::unique_ptr<OpenCC>(new OpenCC());
  cc->name_ = p.stem().string();
  if (config.contains("name") && config["name"].is_string()) cc->description_ = config["name"].get<std::string>();
  if (config.contains("conversion_chain") && config["conversion_chain"].is_array()) {
    for (const auto& step : config["conversion_chain"]) {
      OpenCC::Group group;
      const nlohmann::json& dict = step.is_object() && step.contains("dict") ? step["dict"] : nlohmann::json();
      if (go::Error err = BuildNode(ctx, dict, root, &group.dicts, &group.files)) return err;
      cc->chain_.push_back(std::move(group));
    }
  }
  *out = std::move(cc);
  return go::Error();
}

namespace {
std::once_flag g_init_once;
std::unique_ptr<OpenCC> g_s2t;
std::unique_ptr<OpenCC> g_t2s;
}  // namespace

void AnalyzeChineseInit(const go::Context& ctx, const std::string& folder) {
  std::call_once(g_init_once, [&] {
    if (go::Error err = NewOpenCC(ctx, (std::filesystem::path(folder) / "s2t.json").string(), &g_s2t)) {
      log::ErrorWithContextf(ctx, "failed to load s2t.json: %+v", err);
    }
    if (go::Error err = NewOpenCC(ctx, (std::filesystem::path(folder) / "t2s.json").string(), &g_t2s)) {
      log::ErrorWithContextf(ctx, "failed to load t2s.json: %+v", err);
    }
  });
}

std::string ChineseS2T(const go::Context& ctx, std::string_view text) {
  if (!g_s2t) {
    log::WarnWithContextf(ctx, "no s2t converter, return original text");
    return std::string(text);
  }
  return g_s2t->Convert(text);
}

std::string ChineseT2S(const go::Context& ctx, std::string_view text) {
  if (!g_t2s) {
    log::WarnWithContextf(ctx, "no t2s converter, return original text");
    return std::string(text);
  }
  return g_t2s->Convert(text);
}

ChineseRatio AnalyzeChineseRatio(const go::Context&, std::string_view text) {
  ChineseRatio r;
  std::vector<std::string> han;
  DecodedText decoded = DecodeUtf8(text);
  for (size_t i = 0; i < decoded.runes.size(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(decoded.runes[i], &status) == USCRIPT_HAN && U_SUCCESS(status)) {
      han.emplace_back(text.substr(decoded.offsets[i], decoded.offsets[i + 1] - decoded.offsets[i]));
    }
  }
  r.total = static_cast<int>(han.size());
  if (r.total == 0 || !g_s2t || !g_t2s) return r;
  for (const std::string& ch : han) {
    if (g_s2t->Convert(ch) != ch) {
      ++r.simplified;
    } else if (g_t2s->Convert(ch) != ch) {
      ++r.traditional;
    } else {
      ++r.common;
    }
  }
  auto round_two = [&](int n) { return std::round(static_cast<double>(n) / r.total * 100 * 100) / 100; };
  r.simplified_percent = round_two(r.simplified);
  r.traditional_percent = round_two(r.traditional);
  r.common_percent = round_two(r.common);
  return r;
}

}  // namespace engine::utils
