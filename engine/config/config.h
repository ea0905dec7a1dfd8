// The engine's process-wide configuration: "server.yaml" decoded into GlobalConf() and completed
// at start from the command line and the package list; where packages, their settings and the
// resource folder lie; and the worker-cluster file with its object-store settings.
//
// GlobalConf() is written only during start-up, before any service runs, and read without a
// lock afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::config {

struct Generic {
  bool Debug = false;          // yaml: debug
  std::string AppData;         // yaml: appdata
  std::string PackagePath;     // yaml: package_path (replaced at start by the package list's folder)
  std::vector<nlohmann::json> Packages;  // yaml: packages (replaced at start by the package list)
  std::string ClientData;      // yaml: clientdata
  std::string AppTools;
  std::string DBServer;        // address of the data-bridge engine
  std::string Host;            // this engine's own listening address
  bool DataBridge = false;
  bool KeepSearchAlive = false;
  std::string AnalysisMode;    // "local", "hybrid" or "cloud"

  bool IsDBServer() const { return DataBridge; }
  bool IsPrimarySearchBundle() const { return !ClientData.empty(); }
};

struct Clip {
  int32_t DecodeStrategy = 0;  // yaml: decode_strategy
  int32_t ScaleAlgorithm = 0;  // yaml: scale_algorithm
};

struct Server {
  Generic generic;
  Clip clip;
  // The record as Go's %v / %+v print it ("GlobalConf: %+v" at start).
  std::string GoFormat(bool plus) const;
};

Server& GlobalConf();

// Decodes one YAML document of `path` into GlobalConf(): keys present replace fields, others
// stay. An open or decode failure (an empty file included: "EOF") is returned unchanged.
go::Error Init(const std::string& path);

// Reads the package list: a JSON array of objects. Failures are logged ("failed to open %s: %+v",
// "failed to unmarshal %s: %+v") and returned; an empty file is a decode failure.
go::Error LoadPackageList(const go::Context& ctx, const std::string& path, std::vector<nlohmann::json>* packages);

// The folder of a module's package under PackagePath. `override` "name@version" names the folder
// directly ("<module>_<name>_<version>"); otherwise the entry "<module>_<override>" of the module,
// else its first entry. A module without entries gives "./".
std::string GetPackagePathEx(const std::string& module, const std::string& override_text);
std::string GetPackagePath(const std::string& module);

// The settings folder of a module: inside the "settings" package, the folder named like the
// module's own package folder; the settings package itself for an empty module.
std::string GetPackageSettingsPathEx(const std::string& module, const std::string& override_text);
std::string GetPackageSettingsPath(const std::string& module);

// The resource folder: AppData when it exists, else "conf" beside the program or in its parent
// folder, else a new "conf" beside the program.
go::Error ResourcePath(const go::Context& ctx, std::string* path);

// ClientData made absolute; empty when it is empty.
go::Error ClientDataAbsPath(const go::Context& ctx, std::string* path);

// Settings of the S3-compatible object store of a worker cluster. Its text form never shows the
// credentials: "object_store{credentials:redacted}".
struct ObjectStoreConfig {
  std::string Bucket;           // bucket
  std::string Prefix;           // prefix
  std::string Region;           // region
  std::string Endpoint;         // endpoint
  std::string AccessKey;        // access-key
  std::string SecretKey;        // secret-key
  std::string CredentialsFile;  // credentials_file (absolute after loading)
  std::string GoFormat(bool) const { return "object_store{credentials:redacted}"; }
  std::string String() const { return GoFormat(false); }
};

struct NvkWorkerDef {
  std::string WorkerName;  // worker_name
};

struct NvkWorkerCluster {
  std::string WorkerClusterName;    // worker_cluster_name
  std::vector<NvkWorkerDef> Workers;  // workers
  ObjectStoreConfig ObjectStore;    // object_store
  std::string GoFormat(bool plus) const;
};

// Loads the cluster named `name` ("default" when blank) from the worker-cluster YAML: a list of
// clusters, or a mapping with worker_cluster (or worker_clusters) and one object_store for all.
// Every failure has code 1000.
go::Error LoadNVKWorkerCluster(const std::string& path, const std::string& name, NvkWorkerCluster* cluster);

// Publishes the chosen cluster's object store (empty settings for a blank path).
go::Error InitNVKObjectStore(const std::string& path, const std::string& name);
// A copy of the published settings; empty when none were published.
ObjectStoreConfig NVKObjectStore();

// A database descriptor built in code; the stores accept Type "sqlite3" only.
struct DB {
  std::string Type;
  std::string Path;
  std::string Config;
  std::string Dbname;
  std::string Username;
  std::string Password;
  int MaxIdleConns = 0;
  int MaxOpenConns = 0;
};

// The summary templates ("summary/config.yaml" of the settings folder, possibly scrambled).
struct SummaryPrompt {
  std::string Name;      // name
  int64_t Type = 0;      // type
  std::string Path;      // path
  std::string Category;  // category
  std::string Desc;      // desc
  bool Speaker = false;  // speaker
};
struct Summary {
  std::vector<SummaryPrompt> Prompt;          // prompt
  nlohmann::json Params = nlohmann::json::object();  // params
  std::map<int32_t, nlohmann::json> Extra;    // extra, keyed by 32-bit integers
};
// Reads the file (ReadEncryptedYamlFile); every key is optional. A value of the wrong type is a
// decode failure, logged as "failed to unmarshal yaml %s: %+v".
go::Error LoadSummary(const go::Context& ctx, const std::string& path, Summary* summary);

// Go's filepath.Join: the elements joined with "/" and the result cleaned.
std::string JoinPath(const std::vector<std::string>& elems);

}  // namespace engine::config
