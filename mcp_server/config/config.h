// The server's configuration: where the desktop application keeps its library, where the
// server's own state lives, the loopback address of the development HTTP listener, how to reach
// the engine (BREL) and the scheduling center (NVK), which access-policy file applies and which
// time zone reads local times. It comes from a strict `config.json` or, when there is none, is
// discovered from the desktop application's standard folders under the user's home.
//
// `Config::Validate` checks it against the file system and yields the `ValidatedConfig` that the
// rest of the server uses. Nothing here writes a file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "mcp_server/config/socket_address.h"

namespace zelkor::mcp::config {

SocketAddress default_listen();  // 127.0.0.1:3016
// The system's IANA zone name; "UTC" when the system does not tell it.
std::string default_timezone();

struct ValidatedConfig;

struct Config {
  std::string library_id;
  std::string zelkor_data_root;
  std::string library_db;
  std::string state_db;
  SocketAddress listen = default_listen();
  std::optional<std::string> brel_endpoint;
  std::optional<std::string> nvk_endpoint;
  std::string timezone;
  std::optional<std::string> policy_file;

  // Reads one config.json (Error::Io when unreadable, Error::Json when it does not read as a
  // Config: unknown or repeated key, missing required key, wrong type, bad listen address,
  // trailing text).
  static Config Load(const std::string& path);
  static Config Parse(std::string_view text);
  // The configuration discovered under `home`; endpoints are the sockets of the library
  // owner's desktop session found in `temp_folder`, then "/tmp".
  static Config Discover(const std::string& home, const std::string& temp_folder);

  struct Located;
  // An explicit path, else $VARNESK_CONFIG (even empty), else the default config.json under
  // the home folder, else discovery.
  static Located Locate(const std::optional<std::string>& explicit_path);

  // Checks and resolves; `discovered` of the result is false.
  ValidatedConfig Validate() const;

  // Locate, then Validate, then carry the discovered flag over.
  static ValidatedConfig ResolveRuntime(const std::optional<std::string>& explicit_path);
};

struct Config::Located {
  Config config;
  bool discovered = false;
};

struct ValidatedConfig {
  std::string library_id;
  std::string library_db;  // canonical
  std::string state_db;    // resolved; may not exist yet
  std::string source_identity;
  std::string zelkor_data_root;  // canonical
  std::optional<std::string> policy_file;
  std::optional<std::string> brel_endpoint;
  std::optional<std::string> nvk_endpoint;
  SocketAddress listen;
  const date::time_zone* timezone = nullptr;
  bool discovered = false;

  // The endpoint to dial for the engine and for the scheduling center. In discovered mode the
  // desktop session's sockets are looked for again on every call. Throws Error::Temporary when
  // there is none or the active library changed.
  std::string brel_address() const;
  std::string nvk_address() const;
  // A fresh discovery, refused when it now names another library database.
  Config rediscover() const;
};

// The first socket named `name` in `folders` (symbolic links not followed) owned by `owner`,
// as "unix://" + path.
std::optional<std::string> discover_socket(const std::vector<std::string>& folders, uid_t owner,
                                           const std::string& name);

// An absolute path with every symbolic link resolved, also when its final parts do not exist.
std::string resolve_partial_path(const std::string& path);
// The state path resolved and checked to be apart from the library's data.
std::string resolve_state_path(const std::string& state_db, const std::string& data_root,
                               const std::string& library_db);

// 64 lowercase hex digits of SHA-256 over the canonical path (lossy UTF-8), then the device and
// inode numbers as 64-bit little-endian integers. Moving, copying or re-creating the library
// database changes it; editing it in place does not.
std::string source_identity(const std::string& canonical_path, std::uint64_t device, std::uint64_t inode);

}  // namespace zelkor::mcp::config
