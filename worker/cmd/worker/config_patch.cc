#include "worker/cmd/worker/config_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "worker/cmd/worker/log.h"

namespace worker {

namespace fs = std::filesystem;

namespace {

struct Group {
  const char* module;
  const char* placeholder;  // parts joined by "/"
  const char* suffix;       // appended to the module folder
  bool trailing_sep;        // form 5 ends with "\\"
};

const Group kGroups[] = {
    {"mbase", "Qwen_base_0.0.1/Qwen3.5-2B-Q8_0.gguf", "/model.bin", false},
    {"proj", "Qwen_base_0.0.1/Qwen3.5-mmproj-BF16.gguf", "/3mm.bin", false},
    {"fq", "face_ocr_weight/face_quality/face_quality.onnx", "/w.o", false},
    {"face", "face_ocr_weight/face_1.0.1", "", false},
    {"ocr", "face_ocr_weight/ocr", "", false},
    {"rerank", "Ranker_0.0.1", "", true},
    {"mmcls", "rust_video_classification", "", true},
};

std::string ReplaceSep(const std::string& path, const std::string& sep) {
  std::string out;
  for (char c : path) {
    if (c == '/') out += sep;
    else out += c;
  }
  return out;
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::string::npos) {
    text->replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Replaces `path` through a temporary file beside it and a rename, with the old file's mode.
bool WriteReplacing(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return false;
  ::fchmod(fd, mode & 07777);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PatchPairs(const std::string& d,
                                                            const std::vector<std::pair<std::string, std::string>>& modules) {
  std::map<std::string, std::string> folder(modules.begin(), modules.end());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Group& g : kGroups) {
    std::string p = g.placeholder;
    std::string r = folder[g.module] + g.suffix;
    std::string single = ReplaceSep(p, "\\");
    std::string doubled = ReplaceSep(p, "\\\\");
    std::string form4 = d + "\\" + single;
    std::string form5 = d + "\\\\" + doubled + (g.trailing_sep ? "\\\\" : "");
    pairs.emplace_back("C:\\shared\\models\\" + single, r);
    pairs.emplace_back("C:\\\\shared\\\\models\\\\" + doubled, r);
    pairs.emplace_back(d + "/" + p, r);
    pairs.emplace_back(form4, r);
    pairs.emplace_back(form5, r);
    pairs.emplace_back(form4, r);
    pairs.emplace_back(form5, r);
  }
  pairs.emplace_back("C:\\shared\\models", d);
  pairs.emplace_back("C:\\\\shared\\\\models", d);
  return pairs;
}

void PatchZudiviConfigs(const std::string& package_list_path) {
  std::ifstream in(package_list_path, std::ios::binary);
  if (!in) {
    Logf("[WorkerWrapper] Failed to read appConfig %s: %v", package_list_path,
         go::Errorf("open %s: %s", package_list_path, std::strerror(errno)));
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    Logf("[WorkerWrapper] Failed to parse appConfig json: %v",
         doc.is_discarded() ? "invalid JSON" : "json: cannot unmarshal into a list of packages");
    return;
  }
  std::string d = fs::path(package_list_path).parent_path().string();
  std::vector<std::pair<std::string, std::string>> modules;
  std::string zudivi_version;
  bool has_zudivi = false;
  for (const auto& e : doc) {
    if (!e.is_object()) {
      Logf("[WorkerWrapper] Failed to parse appConfig json: %v", "json: cannot unmarshal a package entry");
      return;
    }
    auto get = [&](const char* k) -> std::string {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : "";
    };
    std::string module = get("module"), package = get("package"), version = get("version");
    modules.emplace_back(module, (fs::path(d) / (package + "_" + version)).string());
    if (module == "zudivi") {
      has_zudivi = true;
      zudivi_version = version;
    }
  }
  if (!has_zudivi) {
    Logf("[WorkerWrapper] zudivi module not found in package_version.json");
    return;
  }
  // A module listed twice keeps its last folder.
  std::vector<std::pair<std::string, std::string>> last;
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (std::none_of(last.begin(), last.end(), [&](auto& p) { return p.first == it->first; })) last.push_back(*it);
  auto pairs = PatchPairs(d, last);
  fs::path root = fs::path(d) / ("zudivi_medium_" + zudivi_version);

  std::vector<fs::path> files;
  std::error_code ec;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() > b.path().filename(); });
    for (auto& e : entries) {
      std::error_code sec;
      if (e.is_symlink(sec)) continue;
      if (e.is_directory(sec)) stack.push_back(e.path());
      else if (e.is_regular_file(sec) && e.path().filename() == "config_service.yaml") files.push_back(e.path());
    }
  }
  for (const fs::path& file : files) {
    std::ifstream f(file, std::ios::binary);
    if (!f) continue;
    std::stringstream fb;
    fb << f.rdbuf();
    std::string text = fb.str();
    bool changed = false;
    for (const auto& [from, to] : pairs) {
      if (text.find(from) == std::string::npos) continue;
      ReplaceAll(&text, from, to);
      changed = true;
    }
    if (!changed) continue;
    struct stat st;
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? st.st_mode : 0644;
    WriteReplacing(file.string(), text, mode);
    Logf("[WorkerWrapper] Dynamically patched config file: %s", file.string());
  }
}

}  // namespace worker
