#include "engine/internal/ftstokenizer/generation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "engine/internal/ftstokenizer/prepare.h"
#include "zrpc/errors/errors.h"

namespace engine::ftstokenizer {

namespace {

go::Error Unavailable(const std::string& text) { return zrpc::errors::New(1200, "SEARCH_UNAVAILABLE: " + text); }
go::Error Unavailable(const std::string& text, const go::Error& cause) {
  return zrpc::errors::Newf(1200, "SEARCH_UNAVAILABLE: " + text + ": %+v", cause);
}

bool IsHexID(const std::string& id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

go::Error Text(const go::Context& ctx, model::Conn& conn, const std::string& sql, const model::Args& args, std::string* out) {
  out->clear();
  go::Error err = conn.QueryRow(ctx, sql, args, [&](const model::Row& r) { *out = r.Text(0); });
  return go::Is(err, model::ErrNoRows()) ? go::Error() : err;
}

int64_t Count(const go::Context& ctx, model::Conn& conn, const std::string& sql, const model::Args& args, go::Error* err) {
  int64_t n = 0;
  *err = conn.QueryRow(ctx, sql, args, [&](const model::Row& r) { n = r.Int(0); });
  return n;
}

}  // namespace

go::Error readGeneration(const go::Context& ctx, model::Conn& conn, Generation* g) {
  *g = Generation{};
  go::Error err;
  int64_t control = Count(ctx, conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='search_index_control'",
                          {}, &err);
  if (err) return err;
  if (control > 0) {
    bool found = false;
    err = conn.QueryRow(ctx,
                        "SELECT g.id, g.kind, g.fingerprint, g.algorithm_id, g.dictionary_id, g.query_function, "
                        "g.extension_path, g.runtime_json, g.dictionary_root, g.record_table, g.keyword_table "
                        "FROM search_index_generations g JOIN search_index_control c ON c.active_generation = g.id "
                        "WHERE c.id=1",
                        {}, [&](const model::Row& r) {
                          found = true;
                          *g = {r.Int(0),  r.Text(1), r.Text(2), r.Text(3), r.Text(4),  r.Text(5),
                                r.Text(6), r.Text(7), r.Text(8), r.Text(9), r.Text(10), false};
                        });
    if (err && !go::Is(err, model::ErrNoRows())) return err;
    if (found && g->ID > 0) return go::Error();
    *g = Generation{};
    int64_t ready = 0;
    err = conn.QueryRow(ctx, "SELECT source_ready FROM search_index_control WHERE id=1", {},
                        [&](const model::Row& r) { ready = r.Int(0); });
    if (err && !go::Is(err, model::ErrNoRows())) return err;
    if (ready != 0) return Unavailable("search index is being prepared");
  }
  std::string definition;
  if (go::Error e = Text(ctx, conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name='index_record_fts'", {},
                         &definition)) {
    return e;
  }
  std::string upper = definition;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (!definition.empty() && upper.find("VIRTUAL TABLE") == std::string::npos) {
    return Unavailable("search index has no active generation");
  }
  g->Kind = "porter";
  g->RecordTable = "index_record_fts";
  g->KeywordTable = "index_keyword_fts";
  g->Legacy = true;
  if (definition.find("zelkor_runeseg_v1") != std::string::npos) {
    g->Kind = "runeseg";
    g->QueryFunction = "zelkor_runeseg_query";
    if (go::Error e = ExtensionPath(&g->ExtensionPath)) return e;
    if (go::Error e = Text(ctx, conn, "SELECT value FROM search_fts_metadata WHERE key='tokenizer'", {}, &g->Fingerprint)) {
      return e;
    }
  }
  return go::Error();
}

go::Error prepareGeneration(const go::Context& ctx, model::Conn& conn, const Generation& g) {
  if (!IsIdentifier(g.RecordTable) || !IsIdentifier(g.KeywordTable)) return Unavailable("invalid generation table name");
  if (g.Kind == "porter") return go::Error();
  if (g.Kind != "runeseg" || g.ExtensionPath.empty() || g.ExtensionPath[0] != '/') {
    return Unavailable("invalid runtime path or tokenizer kind");
  }
  const bool legacy = g.QueryFunction == "zelkor_runeseg_query";
  std::string version_function = "zelkor_runeseg_version";
  if (!legacy) {
    if (!IsHexID(g.AlgorithmID) || !IsHexID(g.DictionaryID) ||
        g.QueryFunction != "zelkor_runeseg_" + g.AlgorithmID + "_query" || g.DictionaryRoot.empty() ||
        g.DictionaryRoot[0] != '/') {
      return Unavailable("invalid runtime identity");
    }
    version_function = "zelkor_runeseg_" + g.AlgorithmID + "_version";
  }
  go::Error err;
  int64_t loaded = Count(ctx, conn, "SELECT COUNT(*) FROM pragma_function_list WHERE name=?", {version_function}, &err);
  if (err) return err;
  if (loaded == 0) {
    // Only the engine's own build is loaded; the generation's recorded path names the build
    // that made the index and is never loaded (see prepare.h).
    std::string path;
    if (go::Error e = ExtensionPath(&path)) return Unavailable("load runtime failed", e);
    if (go::Error e = LoadExtension(conn.raw(), path)) return Unavailable("load runtime failed", e);
    if (!legacy) {
      std::string runtime;
      if (go::Error e = Text(ctx, conn, "SELECT zelkor_runeseg_runtime()", {}, &runtime)) {
        return Unavailable("runtime discovery failed", e);
      }
      nlohmann::json j = nlohmann::json::parse(runtime, nullptr, false);
      if (!j.is_object() || !j.contains("algorithm_id") || j["algorithm_id"] != g.AlgorithmID) {
        return Unavailable("runtime algorithm differs from generation");
      }
    }
  }
  std::string version;
  if (!legacy) {
    const std::string configure = "zelkor_runeseg_" + g.AlgorithmID + "_configure";
    if (go::Error e = conn.Exec(ctx, "SELECT " + Identifier(configure) + "(?)", {g.DictionaryRoot})) {
      return Unavailable("configure dictionary failed", e);
    }
    if (go::Error e = Text(ctx, conn, "SELECT " + Identifier(version_function) + "(?)", {g.DictionaryID}, &version)) {
      return Unavailable("read runtime identity failed", e);
    }
  } else {
    int64_t runtime_fn = Count(ctx, conn, "SELECT COUNT(*) FROM pragma_function_list WHERE name='zelkor_runeseg_runtime'",
                               {}, &err);
    if (err) return err;
    if (runtime_fn > 0) {
      std::string runtime = g.RuntimeJSON;
      if (runtime.empty()) {
        if (go::Error e = Text(ctx, conn, "SELECT zelkor_runeseg_runtime()", {}, &runtime)) {
          return Unavailable("invalid legacy runtime discovery");
        }
      }
      nlohmann::json j = nlohmann::json::parse(runtime, nullptr, false);
      auto field = [&](const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
      };
      const std::string configure = field("configure"), version_name = field("version"), dictionary = field("default_dictionary");
      if (!j.is_object() || !IsIdentifier(configure)) return Unavailable("invalid legacy runtime discovery");
      std::string root = g.DictionaryRoot.empty()
                             ? std::filesystem::path(g.ExtensionPath).parent_path().string() + "/dictionaries"
                             : g.DictionaryRoot;
      if (go::Error e = conn.Exec(ctx, "SELECT " + Identifier(configure) + "(?)", {root})) {
        return Unavailable("configure legacy dictionary failed", e);
      }
      if (!IsIdentifier(version_name) || !IsHexID(dictionary)) return Unavailable("invalid legacy dictionary identity");
      std::string ignored;
      if (go::Error e = Text(ctx, conn, "SELECT " + Identifier(version_name) + "(?)", {dictionary}, &ignored)) {
        return Unavailable("legacy dictionary is unavailable", e);
      }
    }
    if (go::Error e = Text(ctx, conn, "SELECT zelkor_runeseg_version()", {}, &version)) {
      return Unavailable("read legacy runtime identity failed", e);
    }
  }
  if (g.Fingerprint.empty() || version != g.Fingerprint) return Unavailable("index and runtime fingerprints differ");
  return go::Error();
}

go::Error WithGeneration(const go::Context& ctx, const model::DBPtr& db,
                         const std::function<go::Error(model::Conn&, const Generation&)>& fn) {
  go::Error result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && ctx.IsDone()) break;
    model::DB::Lease lease;
    if (go::Error err = db->Acquire(ctx, &lease)) return err;
    bool retry = false;
    bool legacy = false;
    result = lease->Tx(ctx, [&](model::Conn& tx) -> go::Error {
      Generation g;
      if (go::Error err = readGeneration(ctx, tx, &g)) return err;
      legacy = g.Legacy;
      if (go::Error err = prepareGeneration(ctx, tx, g)) {
        retry = true;
        return err;
      }
      return fn(tx, g);
    });
    if (legacy || retry) lease.MarkBroken();
    if (!retry) return result;
  }
  return result;
}

std::string MatchExpression(const Generation& g, const std::string& expression, int mode) {
  if (g.Kind == "porter") return expression;
  if (g.QueryFunction == "zelkor_runeseg_query") {
    return "\"zelkor_runeseg_query\"(" + expression + ", " + std::to_string(mode) + ")";
  }
  return "\"" + g.QueryFunction + "\"(" + expression + ", " + std::to_string(mode) + ", '" + g.DictionaryID + "')";
}

std::string CurrentRecordPredicate(const Generation& g, const std::string& alias) {
  if (g.Legacy || g.RecordTable == "index_record_fts") return "1=1";
  const std::string id = std::to_string(g.ID);
  return "EXISTS (SELECT 1 FROM index_record_fts canonical "
         "LEFT JOIN search_index_source_revisions source_revision ON source_revision.kind='record' AND "
         "source_revision.doc_id=canonical.rowid "
         "LEFT JOIN search_index_applied_revisions applied_revision ON applied_revision.generation=" + id +
         " AND applied_revision.kind='record' AND applied_revision.doc_id=canonical.rowid "
         "WHERE canonical.rowid=" + alias + ".rowid AND COALESCE(source_revision.deleted,0)=0 AND "
         "COALESCE(source_revision.seq,0)=COALESCE(applied_revision.seq,0))";
}

}  // namespace engine::ftstokenizer
