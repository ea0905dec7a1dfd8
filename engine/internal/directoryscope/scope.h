// Folder scopes of searches and the page cursor of folder-restricted searches.
//
// A request's folder paths become a Scope: normalised folder prefixes that end with their
// separator ("/" for POSIX paths, "\" for drive paths like C:\Users\me\ and UNC paths like
// \\server\share\dir\), sorted bytewise, without folders inside other listed folders, at most
// 200. The library database may come from either kind of system, so one path expression
// (PathExpression) turns every "/" of a drive or UNC path into "\" before comparing, and the
// scope becomes ranges over that expression, which an index over it serves.
//
// Folder-search pages are ordered by (score descending, shard ascending, id ascending); the
// Cursor is the last position delivered, the hash of the query it belongs to and the store's
// directory epoch, sent to clients as "dir2:" + URL-safe base 64 of its JSON.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/sqlite.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::directoryscope {

inline constexpr size_t kMaxDirectories = 200;

// The expression over column `column` that the predicates and the directory index compare.
std::string PathExpression(const std::string& column);

// Drive paths ("C:/..", "C:\..") and UNC paths ("\\..", "//..").
bool IsWindowsPath(const std::string& path);

struct Scope {
  std::vector<std::string> prefixes;
  bool empty() const { return prefixes.empty(); }
  // "1=1" for an empty scope; else one range per prefix over the path expression, joined by OR.
  void SQL(const std::string& column, std::string* sql, model::Args* args) const;
};

// Normalises one folder path: no prefix for an empty path; 1000 "folder search requires valid
// absolute directory paths" for a relative, non-UTF-8 or NUL-carrying path or a UNC path
// without server and share.
go::Error parseDirectory(const go::Context& ctx, const std::string& path, std::vector<std::string>* out);

// The scope of `single` and `list`; more than 200 prefixes fail with 1000 "too many
// directories selected; select fewer directories".
go::Error Parse(const go::Context& ctx, const std::string& single, const std::vector<std::string>& list, Scope* scope);

// The column equals `path` (drive and UNC paths compared with "\" separators).
void EqualPathSQL(const std::string& column, const std::string& path, std::string* sql, model::Args* args);

struct Position {
  float Score = 0;
  int32_t Shard = 0;
  int64_t ID = 0;
  // This position comes first: a greater score, else a smaller shard, else a smaller id.
  bool Before(const Position& other) const;
};

struct Cursor {
  Position position;
  std::string QueryHash;
  std::string Version;

  bool Before(const Position& p) const { return position.Before(p); }
  // "dir2:" + the cursor's JSON in URL-safe base 64; 1200 "invalid directory page cursor: %v"
  // for a score that is not finite.
  go::Error Encode(const go::Context& ctx, std::string* token) const;
  // Refuses a cursor from another epoch with 1000 "directory search data changed; restart
  // pagination"; a cursor without one takes `epoch`.
  go::Error CheckVersion(const go::Context& ctx, const std::string& epoch);
};

// The cursor of `token` for the query made of `messages` (pagination fields cleared by the
// caller). An empty token with code 1000 is a fresh cursor; a token that does not decode or
// belongs to another query fails with `code` and "invalid directory page token or changed
// query; restart pagination".
go::Error parseCursor(const go::Context& ctx, const std::string& token, int64_t code,
                      const std::vector<const google::protobuf::Message*>& messages, Cursor* cursor);

}  // namespace engine::directoryscope
