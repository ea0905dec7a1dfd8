// Content layers (status, hash, range selection, refs, speaker objects) and the normaliser of
// saved transcripts, document text, summaries and captions.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/catalog/evidence.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/layer.h"
#include "mcp_server/content/normalize.h"
#include "mcp_server/state/state_store.h"
#include "support/test_support.h"

namespace zelkor::mcp::content {
namespace {

using nlohmann::json;

Sentence At(std::int64_t start, std::int64_t end, std::string text = "t", std::int64_t speaker = -1) {
  return Sentence{std::move(text), {}, start, end, speaker};
}

// "ok:<start>-<end>/<speaker>|..." of the sentences, or "error:<message>".
std::string Normalized(const std::string& document, const std::string& layer = "transcript", json* raw = nullptr) {
  try {
    const Layer l = normalize(json::parse(document), layer);
    if (raw) *raw = l.raw;
    std::string out = "ok:";
    for (const Sentence& s : l.sentences) {
      out += std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms) + "/" + std::to_string(s.speaker) + ":" + s.text;
      if (!s.words.empty()) out += "+" + std::to_string(s.words.size()) + "w";
      out += "|";
    }
    return out;
  } catch (const Error& e) {
    return "error:" + e.text();
  }
}

std::string Nested(int arrays) {
  std::string doc = R"({"text":"deep","start_ms":0,"end_ms":1})";
  for (int i = 0; i < arrays; ++i) doc = "[" + doc + "]";
  return doc;
}

TEST(Normalize, ShapesTimingAndFailures) {
  const std::string no_timing = "error:Saved content has no reliable timing. Use a layer with stored positions.";
  const std::string bad_bounds = "error:Saved transcript has invalid time boundaries; repair analysis in Zelkor.";
  const std::string unknown =
      "error:The stored content format is not yet supported; no content has been silently discarded.";
  const struct {
    std::string document;
    std::string want;
  } cases[] = {
      {R"({"paragraph":[{"text":"a","start_ms":0,"end_ms":10,"speakerID":2}]})", "ok:0-10/2:a|"},
      {R"({"speakerID":4,"transcription":[{"text":"b","start":100.5,"end":200,"speakerID":1}]})", "ok:101-200/4:b|"},
      {R"({"speaker_id":3,"transcription":{"text":"c","start_ms":1,"end_ms":2}})", "ok:1-2/3:c|"},
      {R"([{"paragraph":[{"text":"old","start_ms":0,"end_ms":1}]},
          {"correction_applied":true,"paragraph":[{"text":"mid","start_ms":0,"end_ms":1}]},
          {"correction_applied":false,"paragraph":[{"text":"new","start_ms":0,"end_ms":1}]}])",
       "ok:0-1/-1:new|"},
      {R"({"items":[{"text":"x","start_ms":5},{"text":"y","start_ms":1,"end_ms":2}]})", no_timing},
      {R"({"items":[{"text":"x","start_ms":10,"end_ms":10}]})", "ok:10-10/-1:x|"},
      {R"({"items":[{"text":"x","start_ms":10,"end_ms":9}]})", bad_bounds},
      {R"({"items":[{"text":"x","start_ms":-1,"end_ms":9}]})", bad_bounds},
      {R"({"items":[]})", "ok:"},
      {"[]", "ok:"},
      {"{}", "ok:"},
      {R"({"segments":[]})", unknown},
      {R"({"unknown":1})", unknown},
      {R"({"sentences":[{"content":"s2","start_ms":5,"end_ms":6},{"formattedString":"s1","text":"no","start_ms":5,
          "end_ms":7,"speakerIDs":[9]},{"text":5,"start_ms":0,"end_ms":1}]})",
       "ok:5-6/-1:s2|5-7/9:s1|"},
      {R"({"diarizedTranscription":{"transcription":{"paragraph":[{"text":"d","start_ms":0,"end_ms":1}]}}})",
       "ok:0-1/-1:d|"},
      {R"({"items":[{"text":"w","start_ms":0,"end_ms":9,"words":[{"text":"w","start":0,"end":9}]}]})", "ok:0-9/-1:w+1w|"},
      {R"({"items":[{"text":"w","start_ms":0,"end_ms":9,"words":{},"segment":[{"text":"w","start":0,"end":9}]}]})",
       "ok:0-9/-1:w|"},
      {R"({"items":[{"text":"w","start_ms":0,"end_ms":9,"words":[{"text":"w","start":5,"end":1}]}]})",
       "error:Saved word timing is invalid; repair analysis in Zelkor."},
      {R"({"items":[{"text":"x","start_ms":0,"end_ms":1,"speakerIDs":[1.5]}]})", "ok:0-1/-1:x|"},
      {Nested(12), "ok:0-1/-1:deep|"},
      {Nested(13), "error:Saved transcript nesting exceeds the supported format."},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalized(c.document), c.want) << c.document;

  json raw;
  const std::string languaged = R"({"language":"EN-us","paragraph":[{"text":"a","start_ms":0,"end_ms":1}]})";
  Normalized(languaged, "transcript", &raw);
  EXPECT_EQ(raw, json({{"language", "en-US"}}));
  Normalized(languaged, "text", &raw);
  EXPECT_TRUE(raw.is_null());
  Normalized(R"({"b":1,"a":[]})", "summary", &raw);
  EXPECT_EQ(raw, json({{"a", json::array()}, {"b", 1}}));
  EXPECT_EQ(Normalized(R"({"captions":[{"caption":"v","start_ms":3,"end_ms":4}]})", "visual"), "ok:3-4/-1:v|");
}

TEST(Layer, StatusHashAndRanges) {
  EXPECT_EQ(Layer::of_status("failed", "speakers").source, "metadata");
  EXPECT_EQ(Layer::of_status("ready", "transcript").source, "asr");
  EXPECT_EQ(Layer::of_status("not_supported", "visual").source, "model_generated");

  const std::string empty = R"({"status":"ready","source":"metadata","sentences":[],"raw":null})";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(empty.data()), empty.size(), digest);
  EXPECT_EQ(Layer::of_status("ready", "text").hash(), HexLower(digest, 32));

  Layer a = Layer::of_status("ready", "summary"), b = a;
  a.raw = json::parse(R"({"x":1,"y":2})");
  b.raw = json::parse(R"({"y":2,"x":1})");
  EXPECT_EQ(a.hash(), b.hash());
  b.sentences.push_back(At(0, 1));
  EXPECT_NE(a.hash(), b.hash());

  Layer l = Layer::of_status("ready", "transcript");
  l.sentences = {At(100, 200, "s"), At(150, 150, "i1"), At(160, 160, "i2")};
  auto texts = [&](std::int64_t start, std::int64_t end) {
    std::string out;
    for (const Sentence* s : l.sentences_within(start, end)) out += s->text + ",";
    return out;
  };
  EXPECT_EQ(texts(200, 300), "");
  EXPECT_EQ(texts(199, 300), "s,");
  EXPECT_EQ(texts(150, 160), "s,i1,");
  Layer frames = Layer::of_status("ready", "visual_embedding");
  frames.raw = {{"provider", "visual_embedding"}, {"hash", 1}};
  frames.sentences = {At(100, 200, "f1"), At(100, 250, "f2")};
  EXPECT_EQ(frames.within(100, 200).sentences.size(), 1u);
  EXPECT_EQ(frames.within(100, 200).sentences[0].text, "f1");
}

TEST(Layer, RefsAndSpeakers) {
  zelkor::testing::TempDir dir;
  config::ValidatedConfig config;
  config.library_id = "lib";
  config.source_identity = std::string(64, 'a');
  config.state_db = dir.file("state/state.sqlite");
  state::StateStore store = state::StateStore::Open(config);
  catalog::FileRecord asset;
  asset.id = "42";
  asset.file_id = 7;
  Layer l = Layer::of_status("ready", "transcript");
  l.sentences = {At(400, 600, "a"), At(700, 800, "b")};
  const std::string ref = make_refs(store, "lib", asset, "transcript", l, 500, 500);
  const auto stored = store.read_ref("lib", ref);
  ASSERT_TRUE(stored);
  EXPECT_EQ(make_refs(store, "lib", asset, "transcript", l, 500, 500), ref);
  l.sentences[0].text = "changed";
  EXPECT_NE(make_refs(store, "lib", asset, "transcript", l, 500, 500), ref);
  EXPECT_EQ(make_refs(store, "lib", asset, "transcript", l, 700, 750),
            make_refs(store, "lib", asset, "transcript", l, 700, 750));

  catalog::Catalog c;
  c.people = {{1, "", "Ada", {}}, {2, "", "Bo", {}}};
  c.links = {{"42", 1, "speaks", 0, 1000}, {"42", 2, "speaks", 500, 2000}, {"42", 3, "speaks", 3000, 4000},
             {"42", 2, "appears", 0, 5000}};
  auto speaker = [&](Sentence s, bool names) { return read::speaker_entry(c, "42", s, names); };
  EXPECT_EQ(speaker(At(0, 400, "x", 2), true),
            json::parse(R"({"ref":"p_1","name":"Ada","identity":"candidate","role":["speaker"]})"));
  EXPECT_EQ(speaker(At(0, 400, "x", 2), false)["name"], "Speaker 3");
  EXPECT_EQ(speaker(At(600, 900, "x", -1), true),
            json::parse(R"({"ref":null,"name":"Speaker 1","identity":"anonymous","role":["speaker"]})"));
  EXPECT_EQ(speaker(At(3000, 3500, "x", 0), true)["identity"], "anonymous");  // person 3 is not listed
}

TEST(Evidence, ContentKeysGuardsAndTheCanonicalQuery) {
  const struct {
    const char* text;
    std::optional<std::int64_t> file_id;
  } keys[] = {{"42:7:transcript", 7},   {"42:-7:visual", -7},  {"42:+7:text", 7},
              {":7:transcript", {}},    {"42::text", {}},      {"42:x:text", {}},
              {"42:7:", {}},            {"42:7", {}},          {"42:7:a:b", {}},
              {"42:9223372036854775808:t", {}}, {"42:+:t", {}}, {"42:+-7:t", {}}, {"42:-:t", {}}};
  for (const auto& k : keys) {
    try {
      const auto key = evidence::ContentKey::parse(k.text);
      EXPECT_EQ(key.file_id, k.file_id) << k.text;
      EXPECT_EQ(key.text(), std::string(k.text).replace(3, k.text[3] == '+' ? 1 : 0, "")) << k.text;
    } catch (const Error& e) {
      EXPECT_FALSE(k.file_id) << k.text;
      EXPECT_EQ(e.kind(), ErrorKind::kScopeChanged);
    }
  }
  catalog::FileRecord file;
  file.id = "42";
  file.file_id = 7;
  Layer first = Layer::of_status("ready", "transcript"), second = first;
  second.sentences.push_back(At(0, 1));
  evidence::CallGuards guards;
  content::layer_guard(guards.content, file, "transcript", first);
  content::layer_guard(guards.content, file, "transcript", second);
  content::layer_guard(guards.content, file, "visual_embedding", second);
  EXPECT_EQ(guards.content, (evidence::ContentGuards{{"42:7:transcript", first.hash()},
                                                     {"42:7:visual_embedding", second.hash()}}));
  const json plain = evidence::canonical_query({}, json{{"query", "x"}, {"limit", 5}});
  EXPECT_FALSE(plain.contains("_content_guards"));
  guards.speaker_assets = std::vector<std::string>{"7"};
  guards.speaker_guard = "sig";
  const json guarded = evidence::canonical_query(guards, json{{"query", "x"}, {"_speaker_guard", "old"}});
  EXPECT_EQ(guarded["_speaker_guard"], "sig");
  EXPECT_EQ(guarded["_content_guards"].size(), 2u);
  EXPECT_EQ(guarded["_speaker_assets"], json({"7"}));
  EXPECT_THROW(evidence::canonical_query(guards, json::array()), Error);
}

}  // namespace
}  // namespace zelkor::mcp::content
