#include "engine/config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "engine/tools/log/log.h"
#include "engine/utils/paths.h"
#include "engine/utils/scrambled_file.h"
#include "engine/utils/text.h"
#include "go/format.h"
#include "go/strings.h"
#include "zrpc/errors/errors.h"

namespace engine::config {

namespace {

// Go's path cleaning: no "." or "x/.." elements, no doubled or trailing slashes; "." for empty.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return Clean(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

go::Error YamlError(const YAML::Exception& e) { return go::New(std::string("yaml: ") + e.what()); }

nlohmann::json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = ToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : node) arr.push_back(ToJson(item));
      return arr;
    }
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}

std::string GoValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, item] : v.items()) {  // nlohmann keeps keys sorted, as Go prints maps
      if (!first) out += ' ';
      out += k + ":" + GoValue(item);
      first = false;
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoValue(v[i]);
    return out + "]";
  }
  if (v.is_null()) return "<nil>";
  return v.dump();
}

std::mutex g_store_mu;
std::shared_ptr<const ObjectStoreConfig> g_object_store;

}  // namespace

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : Clean(joined);
}

Server& GlobalConf() {
  static Server* conf = new Server();
  return *conf;
}

std::string Server::GoFormat(bool plus) const {
  const Generic& g = generic;
  std::string packages = "[";
  for (size_t i = 0; i < g.Packages.size(); ++i) packages += (i ? " " : "") + GoValue(g.Packages[i]);
  packages += "]";
  if (plus) {
    return go::Sprintf(
        "{Generic:{Debug:%v AppData:%s PackagePath:%s Packages:%s ClientData:%s AppTools:%s DBServer:%s Host:%s "
        "DataBridge:%v KeepSearchAlive:%v AnalysisMode:%s} Clip:{DecodeStrategy:%d ScaleAlgorithm:%d}}",
        g.Debug, g.AppData, g.PackagePath, packages, g.ClientData, g.AppTools, g.DBServer, g.Host, g.DataBridge,
        g.KeepSearchAlive, g.AnalysisMode, clip.DecodeStrategy, clip.ScaleAlgorithm);
  }
  return go::Sprintf("{{%v %s %s %s %s %s %s %s %v %v %s} {%d %d}}", g.Debug, g.AppData, g.PackagePath, packages,
                     g.ClientData, g.AppTools, g.DBServer, g.Host, g.DataBridge, g.KeepSearchAlive, g.AnalysisMode,
                     clip.DecodeStrategy, clip.ScaleAlgorithm);
}

go::Error Init(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return go::Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT));
  std::stringstream buf;
  buf << in.rdbuf();
  YAML::Node doc;
  try {
    doc = YAML::Load(buf.str());
  } catch (const YAML::Exception& e) {
    return YamlError(e);
  }
  if (!doc.IsDefined() || doc.IsNull()) return go::New("EOF");
  if (!doc.IsMap()) return go::New("yaml: unmarshal errors:\n  cannot unmarshal document into config.Server");
  // Decode into a copy so a type error leaves GlobalConf as it was.
  Server next = GlobalConf();
  try {
    if (YAML::Node generic = doc["generic"]; generic && generic.IsMap()) {
      Generic& g = next.generic;
      if (generic["debug"]) g.Debug = generic["debug"].as<bool>();
      if (generic["appdata"]) g.AppData = generic["appdata"].as<std::string>();
      if (generic["package_path"]) g.PackagePath = generic["package_path"].as<std::string>();
      if (YAML::Node packages = generic["packages"]; packages && packages.IsSequence()) {
        g.Packages.clear();
        for (const auto& p : packages) g.Packages.push_back(ToJson(p));
      }
      if (generic["clientdata"]) g.ClientData = generic["clientdata"].as<std::string>();
    }
    if (YAML::Node clip = doc["clip"]; clip && clip.IsMap()) {
      if (clip["decode_strategy"]) next.clip.DecodeStrategy = clip["decode_strategy"].as<int32_t>();
      if (clip["scale_algorithm"]) next.clip.ScaleAlgorithm = clip["scale_algorithm"].as<int32_t>();
    }
  } catch (const YAML::Exception& e) {
    return YamlError(e);
  }
  GlobalConf() = std::move(next);
  return go::Error();
}

go::Error LoadPackageList(const go::Context& ctx, const std::string& path, std::vector<nlohmann::json>* packages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    go::Error err = go::Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT));
    log::ErrorWithContextf(ctx, "failed to open %s: %+v", path, err);
    return err;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  go::Error err;
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) {
    err = go::New(buf.str().find_first_not_of(" \t\r\n") == std::string::npos ? "unexpected end of JSON input"
                                                                                : "invalid character in JSON input");
  } else if (!doc.is_array() && !doc.is_null()) {
    err = go::Errorf("json: cannot unmarshal %s into Go value of type []map[string]interface {}", doc.type_name());
  } else {
    for (const auto& item : doc) {
      if (!item.is_object() && !item.is_null()) {
        err = go::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}", item.type_name());
        break;
      }
    }
  }
  if (err) {
    log::ErrorWithContextf(ctx, "failed to unmarshal %s: %+v", path, err);
    return err;
  }
  packages->clear();
  if (doc.is_array()) {
    for (const auto& item : doc) packages->push_back(item.is_null() ? nlohmann::json::object() : item);
  }
  return go::Error();
}

std::string GetPackagePathEx(const std::string& module, const std::string& override_text) {
  const Generic& g = GlobalConf().generic;
  std::vector<std::string> pieces = go::Split(override_text, "@");
  if (pieces.size() > 1) return JoinPath({g.PackagePath, go::Sprintf("%s_%s_%s", module, pieces[0], pieces[1])});
  const nlohmann::json* chosen = nullptr;
  const std::string wanted = go::Sprintf("%s_%s", module, override_text);
  for (const auto& entry : g.Packages) {
    if (Text(entry, "module") != module) continue;
    if (!chosen) chosen = &entry;
    if (override_text.empty()) break;
    if (Text(entry, "package") == wanted) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) return "./";
  return JoinPath({g.PackagePath, go::Sprintf("%s_%s", Text(*chosen, "package"), Text(*chosen, "version"))});
}

std::string GetPackagePath(const std::string& module) { return GetPackagePathEx(module, ""); }

std::string GetPackageSettingsPathEx(const std::string& module, const std::string& override_text) {
  std::string settings = GetPackagePathEx("settings", "");
  std::string name = utils::TrimSpace(module);
  if (name.empty()) return settings;
  return JoinPath({settings, Base(GetPackagePathEx(name, override_text))});
}

std::string GetPackageSettingsPath(const std::string& module) { return GetPackageSettingsPathEx(module, ""); }

go::Error ResourcePath(const go::Context& ctx, std::string* path) {
  const std::string& app_data = GlobalConf().generic.AppData;
  if (!app_data.empty()) {
    bool exists = false;
    if (go::Error err = utils::PathExists(app_data, &exists)) {
      log::ErrorWithContextf(ctx, "failed to check file %s with err: %+v", app_data, err);
      return err;
    }
    if (exists) {
      *path = app_data;
      return go::Error();
    }
  }
  std::string exe_dir;
  if (go::Error err = utils::GetCurrentAbsPath(&exe_dir)) {
    log::ErrorWithContextf(ctx, "Failed to get the current path: %+v", err);
    return err;
  }
  std::string conf = JoinPath({exe_dir, "conf"});
  bool exists = false;
  if (go::Error err = utils::PathExists(conf, &exists)) {
    log::ErrorWithContextf(ctx, "Checking path %s failed: %+v", conf, err);
    return err;
  }
  if (exists) {
    *path = conf;
    return go::Error();
  }
  std::string parent_conf = JoinPath({Dir(exe_dir), "conf"});
  if (go::Error err = utils::PathExists(parent_conf, &exists)) {
    log::ErrorWithContextf(ctx, "Checking path %s failed %+v", parent_conf, err);
    return err;
  }
  if (exists) {
    *path = parent_conf;
    return go::Error();
  }
  std::error_code ec;
  std::filesystem::create_directories(conf, ec);
  if (!ec) ::chmod(conf.c_str(), 0744);
  if (ec) {
    go::Error err = go::Errorf("mkdir %s: %s", conf, ec.message());
    log::ErrorWithContextf(ctx, "Failed to create configuration directory:: %+v", err);
    return err;
  }
  *path = conf;
  return go::Error();
}

go::Error ClientDataAbsPath(const go::Context&, std::string* path) {
  const std::string& client = GlobalConf().generic.ClientData;
  if (client.empty()) {
    path->clear();
    return go::Error();
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(client, ec);
  if (ec) return go::New(ec.message());
  *path = Clean(abs.string());
  return go::Error();
}

std::string NvkWorkerCluster::GoFormat(bool plus) const {
  std::string workers = "[";
  for (size_t i = 0; i < Workers.size(); ++i) {
    workers += (i ? " " : "") + (plus ? "{WorkerName:" + Workers[i].WorkerName + "}" : "{" + Workers[i].WorkerName + "}");
  }
  workers += "]";
  if (plus) return "{WorkerClusterName:" + WorkerClusterName + " Workers:" + workers + " ObjectStore:" + ObjectStore.String() + "}";
  return "{" + WorkerClusterName + " " + workers + " " + ObjectStore.String() + "}";
}

namespace {

ObjectStoreConfig DecodeObjectStore(const YAML::Node& node) {
  ObjectStoreConfig store;
  if (!node || !node.IsMap()) return store;
  auto text = [&](const char* key) { return node[key] && !node[key].IsNull() ? node[key].as<std::string>() : ""; };
  store.Bucket = text("bucket");
  store.Prefix = text("prefix");
  store.Region = text("region");
  store.Endpoint = text("endpoint");
  store.AccessKey = text("access-key");
  store.SecretKey = text("secret-key");
  store.CredentialsFile = text("credentials_file");
  return store;
}

NvkWorkerCluster DecodeCluster(const YAML::Node& node) {
  if (!node.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "cluster is not a mapping");
  NvkWorkerCluster cluster;
  if (node["worker_cluster_name"] && !node["worker_cluster_name"].IsNull()) {
    cluster.WorkerClusterName = node["worker_cluster_name"].as<std::string>();
  }
  if (YAML::Node workers = node["workers"]; workers && !workers.IsNull()) {
    if (!workers.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "workers is not a list");
    for (const auto& w : workers) {
      NvkWorkerDef def;
      if (w.IsMap() && w["worker_name"] && !w["worker_name"].IsNull()) def.WorkerName = w["worker_name"].as<std::string>();
      cluster.Workers.push_back(def);
    }
  }
  cluster.ObjectStore = DecodeObjectStore(node["object_store"]);
  return cluster;
}

}  // namespace

go::Error LoadSummary(const go::Context& ctx, const std::string& path, Summary* out) {
  YAML::Node doc;
  if (go::Error err = utils::ReadEncryptedYamlFile(ctx, path, &doc)) return err;
  Summary summary;
  try {
    if (doc.IsMap()) {
      if (YAML::Node prompts = doc["prompt"]; prompts && prompts.IsSequence()) {
        for (const auto& p : prompts) {
          SummaryPrompt prompt;
          auto text = [&](const char* key) { return p[key] && !p[key].IsNull() ? p[key].as<std::string>() : ""; };
          prompt.Name = text("name");
          prompt.Path = text("path");
          prompt.Category = text("category");
          prompt.Desc = text("desc");
          if (p["type"] && !p["type"].IsNull()) prompt.Type = p["type"].as<int64_t>();
          if (p["speaker"] && !p["speaker"].IsNull()) prompt.Speaker = p["speaker"].as<bool>();
          summary.Prompt.push_back(std::move(prompt));
        }
      }
      if (YAML::Node params = doc["params"]; params && params.IsMap()) summary.Params = ToJson(params);
      if (YAML::Node extra = doc["extra"]; extra && extra.IsMap()) {
        for (const auto& kv : extra) summary.Extra[kv.first.as<int32_t>()] = ToJson(kv.second);
      }
    }
  } catch (const YAML::Exception& e) {
    go::Error err = YamlError(e);
    log::ErrorWithContextf(ctx, "failed to unmarshal yaml %s: %+v", path, err);
    return err;
  }
  *out = std::move(summary);
  return go::Error();
}

go::Error LoadNVKWorkerCluster(const std::string& path, const std::string& name_in, NvkWorkerCluster* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    go::Error cause = go::Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT));
    return zrpc::errors::Newf(1000, "read nvk worker config %q: %+v", path, cause);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string name = utils::TrimSpace(name_in);
  if (name.empty()) name = "default";

  std::vector<NvkWorkerCluster> clusters;
  bool decoded = false;
  try {
    YAML::Node doc = YAML::Load(buf.str());
    if (!doc.IsDefined() || doc.IsNull()) {
      decoded = true;  // an empty document is an empty list
    } else if (doc.IsSequence()) {
      for (const auto& c : doc) clusters.push_back(DecodeCluster(c));
      decoded = true;
    } else if (doc.IsMap()) {
      YAML::Node list = doc["worker_cluster"];
      if (!list || list.IsNull()) list = doc["worker_clusters"];
      if (!list || list.IsNull() || list.IsSequence()) {
        ObjectStoreConfig shared = DecodeObjectStore(doc["object_store"]);
        if (list && list.IsSequence()) {
          for (const auto& c : list) {
            NvkWorkerCluster cluster = DecodeCluster(c);
            cluster.ObjectStore = shared;  // the mapping's store holds for every listed cluster
            clusters.push_back(std::move(cluster));
          }
        }
        decoded = true;
      }
    }
  } catch (const YAML::Exception&) {
    decoded = false;
  }
  if (!decoded) {
    return zrpc::errors::Newf(
        1000, "invalid nvk worker YAML %q: expected cluster list or worker_cluster/object_store mapping", path);
  }
  NvkWorkerCluster* chosen = nullptr;
  for (auto& c : clusters) {
    if (c.WorkerClusterName == name) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return zrpc::errors::Newf(1000, "nvk worker config %q has no cluster %q", path, name);
  if (chosen->Workers.empty()) return zrpc::errors::Newf(1000, "worker cluster %q has no workers", name);
  std::set<std::string> seen;
  for (auto& w : chosen->Workers) {
    w.WorkerName = utils::TrimSpace(w.WorkerName);
    if (w.WorkerName.empty() || !seen.insert(w.WorkerName).second) {
      return zrpc::errors::Newf(1000, "worker names must be nonempty and unique in cluster %q", name);
    }
  }
  const ObjectStoreConfig& store = chosen->ObjectStore;
  if (store.AccessKey.empty() != store.SecretKey.empty()) {
    return zrpc::errors::New(1000, "object_store access-key and secret-key must be supplied together");
  }
  if (!store.CredentialsFile.empty() && store.CredentialsFile[0] != '/') {
    chosen->ObjectStore.CredentialsFile = JoinPath({Dir(path), store.CredentialsFile});
  }
  *out = *chosen;
  return go::Error();
}

go::Error InitNVKObjectStore(const std::string& path, const std::string& name) {
  auto publish = [](ObjectStoreConfig store) {
    std::lock_guard<std::mutex> lock(g_store_mu);
    g_object_store = std::make_shared<const ObjectStoreConfig>(std::move(store));
  };
  if (utils::TrimSpace(path).empty()) {
    publish(ObjectStoreConfig{});
    return go::Error();
  }
  NvkWorkerCluster cluster;
  if (go::Error err = LoadNVKWorkerCluster(path, name, &cluster)) return err;
  publish(cluster.ObjectStore);
  return go::Error();
}

ObjectStoreConfig NVKObjectStore() {
  std::shared_ptr<const ObjectStoreConfig> store;
  {
    std::lock_guard<std::mutex> lock(g_store_mu);
    store = g_object_store;
  }
  return store ? *store : ObjectStoreConfig{};
}

}  // namespace engine::config
