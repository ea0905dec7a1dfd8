#include "engine/services/vectorstore/text_search.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "engine/config/config.h"
#include "engine/functions/zudivi/embedding.h"
#include "engine/functions/zudivi/wire.h"
#include "engine/internal/directoryscope/scope.h"
#include "engine/internal/ftstokenizer/generation.h"
#include "engine/model/connector.h"
#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/schema.h"
#include "engine/tools/log/log.h"
#include "engine/utils/id_token.h"
#include "engine/utils/text.h"
#include "engine/utils/vectors.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {

namespace {
constexpr float kDefaultDecay = 10;
constexpr auto kQueryDeadline = std::chrono::seconds(5);
}  // namespace

std::string buildFTS5Query(const std::string& text) {
  std::string cleaned = utils::TrimSpace(text);
  for (char& c : cleaned) {
    if (c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':') c = ' ';
  }
  std::string out;
  size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && std::isspace(static_cast<unsigned char>(cleaned[i]))) ++i;
    size_t j = i;
    while (j < cleaned.size() && !std::isspace(static_cast<unsigned char>(cleaned[j]))) ++j;
    const std::string word = cleaned.substr(i, j - i);
    i = j;
    if (word.empty() || word.find_first_not_of('"') == std::string::npos) continue;
    std::string phrase = "\"";
    for (char c : word) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += "\"";
    out += (out.empty() ? "" : " AND ") + phrase;
  }
  return out;
}

go::Error searchTextByFTS5WithContentTypes(const go::Context& ctx, const std::string& text,
                                           const std::vector<std::string>& content_types,
                                           const std::vector<int32_t>& source_types, int limit, std::vector<Clip>* out) {
  out->clear();
  log::InfoWithContextf(ctx, "FTS5 search: query=%s, contentTypes=%v, sourceTypes=%v, limit=%d", text, content_types,
                        source_types, limit);
  std::string path;
  config::ClientDataAbsPath(ctx, &path);
  if (path.empty()) {
    log::DebugWithContextf(ctx, "clientdata not configured, skip FTS5 search");
    return go::Error();
  }
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, path, true, &db)) {
    log::ErrorWithContextf(ctx, "failed to connect to client database: %+v", err);
    return err;
  }
  const std::string phrases = buildFTS5Query(text);
  if (phrases.empty()) return go::Error();
  go::Error err = ftstokenizer::WithGeneration(ctx, db, [&](model::Conn& tx, const ftstokenizer::Generation& g) {
    const std::string table = "\"" + g.RecordTable + "\"";
    std::string where = "r.content MATCH " + ftstokenizer::MatchExpression(g, "?", 0) + " AND " +
                        ftstokenizer::CurrentRecordPredicate(g, "r");
    model::Args args = {g.Kind == "runeseg" ? utils::TrimSpace(text) : phrases};
    if (!source_types.empty()) {
      where += " AND r.type IN (";
      for (size_t i = 0; i < source_types.size(); ++i) {
        where += i ? ",?" : "?";
        args.push_back(int64_t{source_types[i]});
      }
      where += ")";
    }
    args.push_back(int64_t{limit});
    const std::string sql = "SELECT r.start, r.end, r.contentType, r.type, r.pos, r.content,\n"
                            "a.md5 as file_hashcode, a.id as asset_id,\n"
                            "bm25(" + table + ", 1.0, 0.5) as score\nFROM " + table +
                            " r\nJOIN asset a ON a.id = r.recordId AND a.deleted_at IS NULL\nWHERE " + where +
                            "\nORDER BY score\nLIMIT ?";
    return tx.Query(ctx, sql, args, [&](const model::Row& r) {
      Clip c;
      c.Start = static_cast<int32_t>(r.Int(0));
      c.End = static_cast<int32_t>(r.Int(1));
      c.ContentType = r.Text(2);
      c.SourceType = static_cast<int32_t>(r.Int(3));
      c.Pos = static_cast<int32_t>(r.Int(4));
      c.FileHashcode = r.Text(6);
      c.Score = -static_cast<float>(r.Double(8));
      out->push_back(std::move(c));
      return go::Error();
    });
  });
  if (err) {
    log::ErrorWithContextf(ctx, "FTS5 query failed: %+v", err);
    out->clear();
    return err;
  }
  log::InfoWithContextf(ctx, "FTS5 returned %d records", out->size());
  std::vector<float> scores;
  for (const Clip& c : *out) scores.push_back(c.Score);
  utils::MinMaxNormalize(&scores, 1.0f);
  for (size_t i = 0; i < out->size(); ++i) (*out)[i].Score = scores[i];
  return go::Error();
}

}  // namespace engine::vectorstore

namespace engine::vlm {

using namespace engine::vectorstore;

namespace {

struct TextCache {
  std::mutex mu;
  bool filled = false;
  std::string lastText;
  float threshold = 0;
  float decay = kDefaultDecay;
  std::vector<std::string> contentTypes;
  std::vector<std::string> assetPaths;
  std::vector<int32_t> sourceTypes;
  int32_t clipStatus = 0;
  int32_t pageSize = 0;
  std::string token;
  int32_t clipPageSize = 0;
  std::string clipToken;
  google::protobuf::RepeatedPtrField<::vlm::SearchTextResponse::Clip> results;
};

TextCache& Cache() {
  static TextCache* cache = new TextCache();
  return *cache;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += s;
  return out;
}

}  // namespace

go::Error searchText(const go::Context& ctx, const ::vlm::SearchTextRequest& req, ::vlm::SearchTextResponse::Data* out) {
  const auto& d = req.data();
  const common::PaginationRequest pagination = d.has_pagination() ? d.pagination() : common::PaginationRequest();
  const common::PaginationRequest clip_pagination = d.has_clippagination() ? d.clippagination() : common::PaginationRequest();
  std::string next_token = pagination.pagetoken();
  const float decay = d.has_decay() ? d.decay() : kDefaultDecay;
  std::vector<std::string> content_types(d.contenttypes().begin(), d.contenttypes().end());
  if (content_types.empty() && !d.contenttype().empty()) content_types.push_back(d.contenttype());
  const std::string text = utils::TrimSpace(d.text());
  const float threshold = d.has_threshold() ? d.threshold() : 0.65f;
  const std::vector<std::string> asset_paths =
      utils::NormalizeStrings(d.parentassetpath(), {d.parentassetpaths().begin(), d.parentassetpaths().end()});
  const std::vector<int32_t> source_types(d.sourcetypes().begin(), d.sourcetypes().end());

  TextCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.filled && decay == cache.decay && Joined(content_types) == Joined(cache.contentTypes) &&
        text == cache.lastText && threshold == cache.threshold && asset_paths == cache.assetPaths &&
        source_types == cache.sourceTypes && d.clipstatus() == cache.clipStatus && pagination.pagesize() == cache.pageSize &&
        pagination.pagetoken() == cache.token && clip_pagination.pagesize() == cache.clipPageSize &&
        clip_pagination.pagetoken() == cache.clipToken) {
      out->mutable_pagination()->set_nextpagetoken(pagination.pagetoken());
      *out->mutable_clip() = cache.results;
      return go::Error();
    }
  }

  int64_t input_tokens = 0, output_tokens = 0;
  std::vector<float> embedding;
  {
    std::vector<zudivi::Vector> vectors;
    int64_t in = 0, outt = 0;
    go::Error err = zudivi::SendEmbeddingsWithUsage(zudivi::WithPriorityRequest(ctx), {text}, true, &vectors, &in, &outt);
    if (err || vectors.empty()) {
      log::WarnWithContextf(ctx, "failed to generate embedding for text %s, will fall back to FTS: %+v", text,
                            err ? err : go::New("empty embedding"));
    } else {
      embedding = vectors.front();
      input_tokens += in;
      output_tokens += outt;
    }
  }

  google::protobuf::RepeatedPtrField<::clip::SearchTextResponse::Clip> image_clips;
  if (d.clipstatus() == ::vlm::SearchTextRequest::Data::OPEN_CLIP &&
      (d.contenttype().empty() || d.contenttype() == "Description") && !text.empty()) {
    ::clip::SearchTextRequest image;
    *image.mutable_head() = req.head();
    auto* id = image.mutable_data();
    *id->mutable_pagination() = clip_pagination;
    id->set_text(text);
    if (d.has_threshold()) id->set_threshold(d.threshold());
    id->set_clipgaps(d.clipgaps());
    if (d.has_decay()) id->set_decay(d.decay());
    id->set_parentassetpath(d.parentassetpath());
    for (const auto& p : asset_paths) id->add_parentassetpaths(p);
    ::clip::SearchTextResponse answer;
    if (go::Error err = proxy::clip::SearchText(ctx, &image, &answer)) return err;
    input_tokens += answer.data().inputtoken();
    output_tokens += answer.data().outputtoken();
    *out->mutable_clippagination() = answer.data().pagination();
    image_clips = answer.data().clip();
  }

  bool have_vector_answer = false;
  if (!embedding.empty()) {
    ::vlm::QueryClipsRequest query;
    *query.mutable_head() = req.head();
    auto* qd = query.mutable_data();
    *qd->mutable_pagination() = pagination;
    qd->mutable_embedding()->Assign(embedding.begin(), embedding.end());
    qd->set_decay(decay);
    qd->set_threshold(threshold);
    qd->set_clipgaps(d.clipgaps());
    for (const auto& t : content_types) qd->add_contenttype(t);
    qd->set_assetpath(d.parentassetpath());
    for (const auto& p : asset_paths) qd->add_parentassetpaths(p);
    for (int32_t t : source_types) qd->add_sourcetypes(static_cast<::vlm::SourceType>(t));
    auto [qctx, cancel] = go::WithTimeout(ctx, kQueryDeadline);
    ::vlm::SearchTextResponse answer;
    go::Error err = proxy::vlm::QueryClips(qctx, &query, &answer);
    cancel();
    if (err) {
      log::WarnWithContextf(ctx, "vlm vector query failed/timed out for text %s, will fall back to FTS: %+v", text, err);
    } else {
      have_vector_answer = true;
      *out->mutable_clip() = answer.data().clip();
      next_token = answer.data().pagination().nextpagetoken();
    }
  }
  if (!have_vector_answer) {
    std::vector<Clip> rows;
    if (go::Error err = searchTextByFTS5WithContentTypes(ctx, text, content_types, source_types, 10000, &rows)) {
      log::ErrorWithContextf(ctx, "FTS fallback search failed for text %s: %+v", text, err);
      return err;
    }
    for (const Clip& c : rows) {
      auto* clip = out->add_clip();
      clip->set_start(c.Start);
      clip->set_end(c.End);
      clip->set_filehashcode(c.FileHashcode);
      clip->set_score(c.Score);
      clip->set_createdat(c.CreatedAt.empty() ? 0 : UnixMillis(c.CreatedAt));
      clip->set_contenttype(c.ContentType);
      clip->set_sourcetype(static_cast<::vlm::SourceType>(c.SourceType));
      clip->set_pos(c.Pos);
    }
    next_token.clear();
  }
  for (const auto& ic : image_clips) {
    auto* clip = out->add_clip();
    clip->set_start(ic.start());
    clip->set_end(ic.end());
    clip->set_filehashcode(ic.filehashcode());
    clip->set_score(ic.score());
    clip->set_createdat(ic.createdat());
    clip->set_pos(ic.pos());
    clip->set_contenttype("Embedding");
  }
  out->mutable_pagination()->set_nextpagetoken(next_token);
  out->set_inputtoken(static_cast<int32_t>(input_tokens));
  out->set_outputtoken(static_cast<int32_t>(output_tokens));

  std::lock_guard<std::mutex> lock(cache.mu);
  cache.filled = true;
  cache.lastText = text;
  cache.threshold = threshold;
  cache.contentTypes = content_types;
  cache.assetPaths = asset_paths;
  cache.results = out->clip();
  cache.sourceTypes = source_types;
  cache.clipStatus = d.clipstatus();
  cache.pageSize = pagination.pagesize();
  cache.token = pagination.pagetoken();
  cache.clipPageSize = clip_pagination.pagesize();
  cache.clipToken = clip_pagination.pagetoken();
  return go::Error();
}

}  // namespace engine::vlm

namespace engine::clip {

using namespace engine::vectorstore;

namespace {

struct ImageCache {
  std::mutex mu;
  bool filled = false;
  std::string lastText;
  float threshold = 0;
  float decay = kDefaultDecay;
  std::vector<std::string> assetPaths;
  google::protobuf::RepeatedPtrField<::clip::SearchTextResponse::Clip> results;
};

ImageCache& Cache() {
  static ImageCache* cache = new ImageCache();
  return *cache;
}

std::string OffsetToken(int64_t offset) {
  std::string token;
  utils::EncodeID(offset, utils::IDKey(), &token);
  return token;
}

go::Error Logged(const go::Context& ctx, go::Error err) {
  log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

}  // namespace

::clip::SearchTextResponse::Data emptySearchTextResponse(int64_t offset) {
  ::clip::SearchTextResponse::Data out;
  out.mutable_pagination()->set_nextpagetoken(OffsetToken(offset));
  return out;
}

go::Error searchTextWithClients(const go::Context& ctx, const ::clip::SearchTextRequest& req, const EmbedFunc& embed,
                                const QueryFunc& query, ::clip::SearchTextResponse::Data* out) {
  const auto& d = req.data();
  directoryscope::Scope scope;
  if (go::Error err = directoryscope::Parse(ctx, "", {d.folder_paths().begin(), d.folder_paths().end()}, &scope)) {
    return err;
  }
  const bool folder = !scope.empty();
  const std::string& token = d.pagination().pagetoken();
  if (!folder && token.size() > 4 && token.rfind("dir2:", 0) == 0) {
    go::Error err = zrpc::errors::New(1000, "directory page token requires folder_paths; restart pagination");
    log::ErrorWithContextf(ctx, "invalid directory text pagination without folder scope: %v", err);
    return err;
  }
  if (d.text().empty()) return Logged(ctx, zrpc::errors::New(1000, "text is empty!"));
  int64_t start = 0, end = 0;
  if (!folder && d.has_pagination()) {
    if (!token.empty()) {
      if (go::Error err = utils::DecodeID(token, utils::IDKey(), &start)) {
        log::ErrorWithContextf(ctx, "invalid page token");
        return err;
      }
    }
    end = start + d.pagination().pagesize();
  }
  const float decay = d.has_decay() ? d.decay() : kDefaultDecay;
  const float threshold = d.has_threshold() ? d.threshold() : 0.25f;
  const std::vector<std::string> asset_paths =
      utils::NormalizeStrings(d.parentassetpath(), {d.parentassetpaths().begin(), d.parentassetpaths().end()});

  google::protobuf::RepeatedPtrField<::clip::SearchTextResponse::Clip> list;
  int64_t input_tokens = 0, output_tokens = 0;
  bool hit = false;
  if (!folder) {
    ImageCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.filled && decay == cache.decay && d.text() == cache.lastText && threshold == cache.threshold &&
        asset_paths == cache.assetPaths) {
      list = cache.results;
      hit = true;
    }
  }
  directoryscope::Cursor cursor;
  if (!hit) {
    std::vector<std::vector<float>> vectors;
    if (go::Error err = embed(zudivi::WithPriorityRequest(ctx), {d.text()}, true, &vectors, &input_tokens, &output_tokens)) {
      if (folder) return err;
      *out = emptySearchTextResponse(start);
      return go::Error();
    }
    if (folder && (vectors.empty() || vectors.front().empty())) {
      go::Error err = zrpc::errors::New(1200, "directory text embedding response is empty");
      log::ErrorWithContextf(ctx, "invalid directory text embedding response: %v", err);
      return err;
    }
    ::clip::QueryClipsRequest inner;
    *inner.mutable_head() = req.head();
    auto* qd = inner.mutable_data();
    for (const auto& f : d.folder_paths()) qd->add_folder_paths(f);
    if (!vectors.empty()) qd->mutable_embedding()->Assign(vectors.front().begin(), vectors.front().end());
    qd->set_decay(decay);
    qd->set_threshold(threshold);
    qd->set_clipgaps(d.clipgaps());
    qd->set_assetpath(d.parentassetpath());
    for (const auto& p : asset_paths) qd->add_parentassetpaths(p);
    // Both modes fetch one long list and page through it here; an offset token is no score
    // token, so the inner query gets none.
    qd->mutable_pagination()->set_pagesize(10000);
    if (folder) {
      ::clip::SearchTextRequest::Data request_key = d;
      request_key.clear_pagination();
      ::clip::QueryClipsRequest::Data inner_key = *qd;
      inner_key.clear_pagination();
      if (go::Error err = directoryscope::parseCursor(ctx, token, 1000, {&request_key, &inner_key}, &cursor)) return err;
      start = cursor.position.ID;
      const int64_t size = d.pagination().pagesize() < 1 ? 10000 : d.pagination().pagesize();
      if (start > INT32_MAX - size) {
        go::Error err = zrpc::errors::New(1000, "folder search page offset is out of range");
        log::ErrorWithContextf(ctx, "invalid folder search pagination: offset=%d size=%d: %v", start, size, err);
        return err;
      }
      if (!cursor.Version.empty()) {
        directoryscope::Cursor fresh;
        if (go::Error err = directoryscope::parseCursor(ctx, "", 1000, {&inner_key}, &fresh)) return err;
        fresh.Version = cursor.Version;
        std::string inner_token;
        if (go::Error err = fresh.Encode(ctx, &inner_token)) return err;
        qd->mutable_pagination()->set_pagetoken(inner_token);
      }
      end = start + size;
    }
    ::clip::SearchTextResponse answer;
    auto [qctx, cancel] = go::WithTimeout(ctx, kQueryDeadline);
    go::Error err = query(qctx, &inner, &answer);
    cancel();
    if (err) {
      if (folder) return err;
      *out = emptySearchTextResponse(start);
      out->set_inputtoken(static_cast<int32_t>(input_tokens));
      out->set_outputtoken(static_cast<int32_t>(output_tokens));
      return go::Error();
    }
    if (folder) {
      if (!answer.has_data()) {
        go::Error e = zrpc::errors::New(1200, "directory vector response is missing data");
        log::ErrorWithContextf(ctx, "invalid directory vector response: %v", e);
        return e;
      }
      if (answer.data().clip_size() > 0) {
        ::clip::QueryClipsRequest::Data inner_key = inner.data();
        inner_key.clear_pagination();
        directoryscope::Cursor answered;
        if (go::Error e = directoryscope::parseCursor(ctx, answer.data().pagination().nextpagetoken(), 1200, {&inner_key},
                                                      &answered)) {
          return e;
        }
        if (go::Error e = cursor.CheckVersion(ctx, answered.Version)) return e;
      }
    }
    for (const auto& c : answer.data().clip()) {
      auto* copy = list.Add();
      copy->set_start(c.start());
      copy->set_end(c.end());
      copy->set_filehashcode(c.filehashcode());
      copy->set_score(c.score());
      copy->set_raw_score(c.raw_score());
      copy->set_createdat(c.createdat());
      copy->set_pos(c.pos());
    }
    if (!folder) {
      ImageCache& cache = Cache();
      std::lock_guard<std::mutex> lock(cache.mu);
      cache.filled = true;
      cache.lastText = d.text();
      cache.threshold = threshold;
      cache.assetPaths = asset_paths;
      cache.results = list;
    }
  }
  const int64_t size = list.size();
  if (start >= size) {
    if (!folder) {
      *out = emptySearchTextResponse(start);
      out->set_inputtoken(static_cast<int32_t>(input_tokens));
      return go::Error();
    }
    out->mutable_pagination()->set_nextpagetoken("");
    out->set_inputtoken(static_cast<int32_t>(input_tokens));
    out->set_outputtoken(static_cast<int32_t>(output_tokens));
    return go::Error();
  }
  const int64_t stop = (end != 0 && end <= size) ? end : size;
  for (int64_t i = start; i < stop; ++i) *out->add_clip() = list[static_cast<int>(i)];
  std::string next;
  if (!folder) {
    next = OffsetToken(stop);
  } else {
    cursor.position.ID = stop;
    if (go::Error err = cursor.Encode(ctx, &next)) return err;
  }
  out->mutable_pagination()->set_nextpagetoken(next);
  out->set_inputtoken(static_cast<int32_t>(input_tokens));
  out->set_outputtoken(static_cast<int32_t>(output_tokens));
  return go::Error();
}

}  // namespace engine::clip
