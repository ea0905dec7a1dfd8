// Searching the stores by text. The text store embeds the query, asks the text store for the
// nearest frames, adds the image store's own text search and falls back to a full-text search
// of the library database when there is no embedding or no vector answer. The image store
// embeds the text, queries the image store and pages through the answer by offset (or, inside a
// folder scope, by a "dir2:" cursor). Each store keeps its last computed answer and serves a
// repeated request from it; the entry is compared and replaced under one lock per store.
//
// Every store access goes through the forwarding clients, so the vector queries run in the
// engine that owns the stores.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clip.pb.h"
#include "engine/services/vectorstore/query.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"

namespace engine::vectorstore {

// The phrase query of a full-text fallback: punctuation becomes space, every word a quoted
// phrase (quotes doubled), joined by " AND "; empty when no word is left.
std::string buildFTS5Query(const std::string& text);

// Full-text rows of the library database's active index generation as text-store clips, scores
// negated bm25 values normalised to [0, 1]; no rows when no library database is configured.
go::Error searchTextByFTS5WithContentTypes(const go::Context& ctx, const std::string& text,
                                           const std::vector<std::string>& content_types,
                                           const std::vector<int32_t>& source_types, int limit, std::vector<Clip>* out);

}  // namespace engine::vectorstore

namespace engine::vlm {
go::Error searchText(const go::Context& ctx, const ::vlm::SearchTextRequest& req, ::vlm::SearchTextResponse::Data* out);
}  // namespace engine::vlm

namespace engine::clip {
using EmbedFunc = std::function<go::Error(const go::Context& ctx, const std::vector<std::string>& texts, bool query,
                                          std::vector<std::vector<float>>* vectors, int64_t* input_tokens,
                                          int64_t* output_tokens)>;
using QueryFunc =
    std::function<go::Error(const go::Context& ctx, ::clip::QueryClipsRequest* req, ::clip::SearchTextResponse* resp)>;

go::Error searchTextWithClients(const go::Context& ctx, const ::clip::SearchTextRequest& req, const EmbedFunc& embed,
                                const QueryFunc& query, ::clip::SearchTextResponse::Data* out);
// An image-store answer without clips whose page token is the offset token of `offset`.
::clip::SearchTextResponse::Data emptySearchTextResponse(int64_t offset);
}  // namespace engine::clip
