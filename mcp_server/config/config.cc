#include "mcp_server/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "mcp_server/common/error.h"
#include "mcp_server/common/files.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/sha256.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/common/text.h"

namespace zelkor::mcp::config {
namespace {

constexpr const char* kSupport = "Library/Application Support";
constexpr const char* kEngineSocket = "brel-databridge-brel-worker.sock";
constexpr const char* kCenterSocket = "dag-center.sock";

std::string Join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

[[noreturn]] void Invalid(const char* message) { throw Error::InvalidArgument(message); }

// Non-empty, absolute and without a ".." component.
bool IsPlainAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const auto& c : PathComponents(path)) {
    if (c == "..") return false;
  }
  return true;
}

std::string DefaultConfigPath(const std::string& home) {
  return Join(Join(home, kSupport), "Varnesk/config.json");
}

}  // namespace

SocketAddress default_listen() { return *SocketAddress::Parse("127.0.0.1:3016"); }

std::string default_timezone() {
  try {
    return date::current_zone()->name();
  } catch (const std::exception&) {
    return "UTC";
  }
}

Config Config::Parse(std::string_view text) {
  nlohmann::json value = ParseStrictJson(text);
  ObjectReader r(value, "Config",
                 {"library_id", "zelkor_data_root", "library_db", "state_db", "listen", "brel_endpoint",
                  "nvk_endpoint", "timezone", "policy_file"});
  Config c;
  c.library_id = r.required_text("library_id");
  c.zelkor_data_root = r.required_text("zelkor_data_root");
  c.library_db = r.required_text("library_db");
  c.state_db = r.required_text("state_db");
  if (r.find("listen") != nullptr) {
    std::string listen = r.text("listen", "");
    auto address = SocketAddress::Parse(listen);
    if (!address) throw Error::Json("invalid socket address syntax for `listen`: " + listen);
    c.listen = *address;
  }
  c.brel_endpoint = r.optional_text("brel_endpoint");
  c.nvk_endpoint = r.optional_text("nvk_endpoint");
  c.timezone = r.find("timezone") != nullptr ? r.text("timezone", "") : default_timezone();
  c.policy_file = r.optional_text("policy_file");
  return c;
}

Config Config::Load(const std::string& path) { return Parse(ReadWholeFile(path)); }

std::optional<std::string> discover_socket(const std::vector<std::string>& folders, uid_t owner,
                                           const std::string& name) {
  for (const auto& folder : folders) {
    std::string candidate = Join(folder, name);
    auto st = LstatPath(candidate);
    if (st && S_ISSOCK(st->st_mode) && st->st_uid == owner) return "unix://" + candidate;
  }
  return std::nullopt;
}

Config Config::Discover(const std::string& home, const std::string& temp_folder) {
  std::string support = Join(home, kSupport);
  std::string data_root = Join(support, "com.zelkor.mac");
  std::string library_db = Join(data_root, "zelkor_data/sqlite/zelkor.sqlite");
  auto st = StatPath(library_db);
  if (!st || !S_ISREG(st->st_mode)) {
    throw Error::InvalidArgument("Open Zelkor and initialize its library. Expected " + library_db +
                                 ". For a custom installation set VARNESK_CONFIG.");
  }
  std::vector<std::string> folders = {temp_folder, "/tmp"};
  Config c;
  c.library_id = "varnesk-installed";
  c.zelkor_data_root = data_root;
  c.library_db = library_db;
  c.state_db = Join(support, "Varnesk/state.sqlite");
  c.listen = default_listen();
  c.brel_endpoint = discover_socket(folders, st->st_uid, kEngineSocket);
  c.nvk_endpoint = discover_socket(folders, st->st_uid, kCenterSocket);
  c.timezone = default_timezone();
  return c;
}

Config::Located Config::Locate(const std::optional<std::string>& explicit_path) {
  if (explicit_path) return {Load(*explicit_path), false};
  if (const char* named = std::getenv("VARNESK_CONFIG"); named != nullptr) return {Load(named), false};
  auto home = HomeFolder();
  if (!home) Invalid("Cannot resolve the user home directory");
  std::string path = DefaultConfigPath(*home);
  if (StatPath(path)) return {Load(path), false};
  if (errno != ENOENT) throw Error::Io(errno);
  return {Discover(*home, TemporaryFolder()), true};
}

std::string resolve_partial_path(const std::string& path) {
  if (StatPath(path)) return CanonicalPath(path);
  if (auto link = LstatPath(path); link && S_ISLNK(link->st_mode)) Invalid("unresolved state path symlink");
  auto components = PathComponents(path);
  if (components.empty()) Invalid("invalid state path");
  std::string name = components.back();
  if (name == "..") Invalid("invalid state filename");
  components.pop_back();
  std::string parent = path[0] == '/' ? JoinAbsolute(components) : std::string(".");
  if (path[0] != '/') {
    for (const auto& c : components) parent += "/" + c;
  }
  std::string resolved = resolve_partial_path(parent);
  return resolved == "/" ? "/" + name : resolved + "/" + name;
}

std::string resolve_state_path(const std::string& state_db, const std::string& data_root,
                               const std::string& library_db) {
  std::string s = resolve_partial_path(state_db);
  if (PathIsUnder(s, data_root)) Invalid("state_db must be separate from all Zelkor source data");
  if (auto state = StatPath(s)) {
    auto library = StatPath(library_db);
    if (!library) throw Error::Io(errno);
    if (state->st_dev == library->st_dev && state->st_ino == library->st_ino) {
      Invalid("state_db must be separate from all Zelkor source data");
    }
    if (!S_ISREG(state->st_mode)) Invalid("state_db must be a file");
  }
  return s;
}

std::string source_identity(const std::string& canonical_path, std::uint64_t device, std::uint64_t inode) {
  std::string data = Utf8Lossy(canonical_path);
  for (std::uint64_t v : {device, inode}) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  auto digest = Sha256(data);
  return HexLower(digest.data(), digest.size());
}

ValidatedConfig Config::Validate() const {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(timezone);
  } catch (const std::exception&) {
    Invalid("timezone must be an IANA timezone");
  }
  if (policy_file && (policy_file->empty() || (*policy_file)[0] != '/')) Invalid("policy_file must be absolute");
  std::string_view trimmed = TrimUnicodeWhitespace(library_id);
  if (trimmed.empty() || library_id.size() > 128) Invalid("library_id must contain 1..128 bytes");
  for (const auto* path : {&zelkor_data_root, &library_db, &state_db}) {
    if (!IsPlainAbsolute(*path)) Invalid("paths must be absolute without parent traversal");
  }
  if (!listen.IsLoopback()) Invalid("development listener must be loopback");

  std::string root = CanonicalPath(zelkor_data_root);
  std::string database = CanonicalPath(library_db);
  auto root_st = StatPath(root);
  auto db_st = StatPath(database);
  if (!root_st || !S_ISDIR(root_st->st_mode) || !db_st || !S_ISREG(db_st->st_mode) || !PathIsUnder(database, root)) {
    Invalid("library_db must be a file inside zelkor_data_root");
  }
  std::string state = resolve_state_path(state_db, root, database);
  auto identity_st = StatPath(database);
  if (!identity_st) throw Error::Io(errno);

  ValidatedConfig v;
  v.library_id = library_id;
  v.library_db = database;
  v.state_db = state;
  v.source_identity = source_identity(database, static_cast<std::uint64_t>(identity_st->st_dev),
                                      static_cast<std::uint64_t>(identity_st->st_ino));
  v.zelkor_data_root = root;
  v.policy_file = policy_file;
  v.brel_endpoint = brel_endpoint;
  v.nvk_endpoint = nvk_endpoint;
  v.listen = listen;
  v.timezone = zone;
  v.discovered = false;
  return v;
}

ValidatedConfig Config::ResolveRuntime(const std::optional<std::string>& explicit_path) {
  Located located = Locate(explicit_path);
  ValidatedConfig v = located.config.Validate();
  v.discovered = located.discovered;
  return v;
}

Config ValidatedConfig::rediscover() const {
  auto home = HomeFolder();
  if (!home) throw Error::Temporary("User home unavailable");
  Config c = Config::Discover(*home, TemporaryFolder());
  std::string canonical = CanonicalPath(c.library_db);
  if (canonical == library_db || PathComponents(canonical) == PathComponents(library_db)) return c;
  throw Error::Temporary("The active Zelkor library changed; reconnect MCP.");
}

std::string ValidatedConfig::brel_address() const {
  if (discovered) {
    Config c = rediscover();
    if (!c.brel_endpoint) throw Error::Temporary("Start Zelkor and wait for BREL to be ready, then retry.");
    return *c.brel_endpoint;
  }
  if (!brel_endpoint) {
    throw Error::Temporary(
        "The active configuration has no brel_endpoint for semantic search. Check the selected config file or "
        "start Zelkor and reconnect.");
  }
  return *brel_endpoint;
}

std::string ValidatedConfig::nvk_address() const {
  if (discovered) {
    Config c = rediscover();
    if (!c.nvk_endpoint) throw Error::Temporary("Start Zelkor and wait for NVK to be ready, then retry.");
    return *c.nvk_endpoint;
  }
  if (!nvk_endpoint) throw Error::Temporary("Configure nvk_endpoint to read existing analysis.");
  return *nvk_endpoint;
}

}  // namespace zelkor::mcp::config
