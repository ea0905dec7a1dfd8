// Rearming the speech service's Core ML health journals before it is launched.
//
// vorn_a10 keeps one journal per Core ML model plan in <data>/CoreML/Health and, after a failed
// initialisation, escalates its recovery one level per launch until it gives up. Before every
// launch the engine rewrites each journal that is neither ready-and-succeeded nor at level 0 to
// stage "load", status "failed", level 0, so the service's recovery starts again from its first
// step. Files that are not well-formed journals are never touched, and every file operation is
// resolved inside the opened folders, so the cleanup cannot be led outside them by ".." or a
// symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "go/context.h"
#include "go/error.h"

namespace a10health {

// The seven fields of a journal, in file order.
struct Journal {
  std::string tag;       // "vorn-coreml-health-v1"
  std::string service;   // 1..4096 bytes
  std::string identity;  // at most 256 bytes
  std::string stage;     // none recovery artifact load smoke_inference ready
  std::string status;    // running failed succeeded
  std::string level;     // 0 1 2
  std::string detail;    // at most 4096 bytes
};

// Rearms the journals of the service whose configuration file is `config_file`, started with
// "--data-dir" `data_dir_value` (empty when not given). Sets *rearmed to the number rewritten
// (also when an error ends the cleanup part way). A missing data or journal folder is no error.
go::Error Clean(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                int* rearmed);

// The service's data folder, found as the service itself finds it: the configuration's
// data_dir (plain or encrypted YAML) against the "--data-dir" value or the configuration's
// folder. The file-system root is refused (1000).
go::Error DataDirectory(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                        std::string* dir);

// True for "vorn_a10.health" and "vorn_a10-<16 lower-case hex digits>.health".
bool IsJournalName(std::string_view name);

// The journal in `text`, or nullopt when the text is not one.
std::optional<Journal> ParseJournal(std::string_view text);
// The file content for `journal`: one field per line, service, identity and detail quoted.
std::string SerializeJournal(const Journal& journal);

// Replaces journal `name` in the folder open as `dir_fd` (shown as `dir_path` in messages)
// with `content`, through a temporary that is complete and synced before it is renamed over it.
go::Error ReplaceJournal(const go::Context& ctx, int dir_fd, const std::string& dir_path, const std::string& name,
                         const std::string& content);

}  // namespace a10health
