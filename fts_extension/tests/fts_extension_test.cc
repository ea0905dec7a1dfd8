// The extension loaded into a real SQLite connection: entry points, runtime functions, an FTS5
// index over mixed-language text with the default (iso-codes) dictionary, the query function,
// and damaged dictionaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "extension_db.h"
#include "support/test_support.h"
#include "zelkor_runeseg/fst_builder.h"
#include "zelkor_runeseg/terms_file.h"

namespace zelkor::fts::testing {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

const std::string kAtomPrefix = "__zelkor_runeseg_token_v1_";

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Literal(const std::string& token) { return "\"" + kAtomPrefix + Hex(token) + "\""; }

TEST(FtsExtension, LoadsThroughBothEntryPoints) {
  for (const char* entry : {"sqlite3_zelkorruneseg_init", static_cast<const char*>(nullptr)}) {
    Db db(":memory:", false);
    std::string error;
    ASSERT_EQ(db.Load(entry, &error), SQLITE_OK) << error;
    EXPECT_FALSE(db.TokenizerName().empty());
    EXPECT_EQ(db.Value("SELECT count(*) FROM pragma_function_list WHERE name IN "
                       "('zelkor_runeseg_query','zelkor_runeseg_version','zelkor_fts_track_changes',"
                       "'zelkor_fts_flush_changes','zelkor_fts_discard_changes')"),
              "5");
  }
}

TEST(FtsExtension, RuntimeDescribesTheBuild) {
  Db db;
  const std::string json = db.Runtime();
  const std::string a = RuntimeField(json, "algorithm_id");
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string t = "zelkor_runeseg_" + a;
  const std::string d = RuntimeField(json, "default_dictionary");
  const std::string f = db.Value("SELECT zelkor_runeseg_version()").value_or("");
  EXPECT_EQ(json, "{\"algorithm_id\":\"" + a + "\",\"tokenizer\":\"" + t + "\",\"configure\":\"" + t +
                      "_configure\",\"query\":\"" + t + "_query\",\"version\":\"" + t + "_version\"," +
                      "\"default_dictionary\":\"" + d + "\",\"dictionary_format\":1,\"legacy_fingerprint\":\"" + f +
                      "\"}");
  EXPECT_EQ(db.Value("SELECT json_type(zelkor_runeseg_runtime(), '$.dictionary_format')"), "integer");
  // The fingerprint names this build's real segmenter and ICU, and ends with the default
  // dictionary and a dependency digest.
  EXPECT_EQ(f.rfind("zelkor_runeseg_v1;runeseg=icu-word-break-", 0), 0u) << f;
  EXPECT_NE(f.find(";icu=72."), std::string::npos) << f;
  EXPECT_NE(f.find(";dictionary=" + d + ";dependencies="), std::string::npos) << f;
  EXPECT_EQ(f.size() - f.rfind('=') - 1, 64u);
}

TEST(FtsExtension, SecondLoadKeepsTheConfiguredRuntime) {
  Db db;
  db.Configure();
  std::string error;
  ASSERT_EQ(db.Load("sqlite3_zelkorruneseg_init", &error), SQLITE_OK) << error;
  const std::string version = RuntimeField(db.Runtime(), "version");
  const std::string id = db.DefaultDictionary();
  EXPECT_EQ(db.Value("SELECT " + version + "(?)", {id}, &error).value_or(error),
            "zelkor_runeseg_v2;algorithm=" + RuntimeField(db.Runtime(), "algorithm_id") + ";dictionary=" + id);
}

TEST(FtsExtension, ConfigureNormalisesAndFreezesTheRoot) {
  TempDir dir;
  fs::create_directories(dir.file("a/b"));
  fs::create_directories(dir.file("other"));
  WriteFile(dir.file("plain"), "x");
  Db db;
  const std::string configure = RuntimeField(db.Runtime(), "configure");
  auto call = [&](const char* sql_arg, const std::vector<std::string>& args) {
    std::string error;
    return db.Value("SELECT " + configure + "(" + sql_arg + ")", args, &error).value_or(error);
  };
  const std::string bad = "Runeseg dictionary root must be an existing absolute directory";
  EXPECT_EQ(call("NULL", {}), "Missing Runeseg dictionary root");
  EXPECT_EQ(call("?", {"relative/dir"}), bad);
  EXPECT_EQ(call("?", {dir.file("plain")}), bad);
  EXPECT_EQ(call("?", {dir.file("missing")}), bad);

  EXPECT_EQ(call("?", {dir.path() + "/./a//b/../b/"}), "1");
  EXPECT_EQ(call("?", {dir.path() + "/./a//b/../b/"}), "1");
  EXPECT_EQ(call("?", {dir.file("a/b")}), "1");  // the stored, normalised form
  EXPECT_EQ(call("?", {dir.file("other")}), "Runeseg dictionary root is immutable for this connection");
}

TEST(FtsExtension, VersionChecksTheIdAndTheRoot) {
  Db db;
  const std::string version = RuntimeField(db.Runtime(), "version");
  const std::string fingerprint = RuntimeField(db.Runtime(), "legacy_fingerprint");
  std::string error;
  EXPECT_EQ(db.Value("SELECT zelkor_runeseg_version()"), fingerprint);  // no root needed
  EXPECT_EQ(db.Value("SELECT " + version + "(NULL)", {}, &error).value_or(error), "Missing Runeseg dictionary SHA-256");
  EXPECT_EQ(db.Value("SELECT " + version + "(?)", {std::string(64, 'A')}, &error).value_or(error),
            "Invalid Runeseg dictionary SHA-256");
  EXPECT_EQ(db.Value("SELECT " + version + "(?)", {db.DefaultDictionary()}, &error).value_or(error),
            "Configure the Runeseg dictionary root before opening FTS tables");
}

// Mixed-language documents, indexed with the current tokenizer and the default dictionary.
class MixedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Configure();
    t_ = db_.TokenizerName();
    id_ = db_.DefaultDictionary();
    db_.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t_ + " " + id_ + "')");
    db_.Exec(
        "INSERT INTO docs(rowid, body) VALUES"
        "(1, 'Crème brûlée at the CAFÉ near the Straße'),"
        "(2, '我们在图书馆学习中文'),"
        "(3, '東京の美術館で絵を見ました'),"
        "(4, 'ｺﾝﾋﾟｭｰﾀｰを使う'),"
        "(5, 'ฉันชอบกินข้าวผัด'),"
        "(6, 'الْكِتَابُ عَلَى الطَّاوِلَةِ'),"
        "(7, 'A trip to the United States and to Bundesrepublik Deutschland'),"
        "(8, 'Ein Donaudampfschiff auf der Donau')");
  }

  std::vector<std::string> Find(const std::string& words) {
    return db_.Column("SELECT rowid FROM docs WHERE docs MATCH " + t_ + "_query(?, 0, ?) ORDER BY rowid", {words, id_});
  }

  Db db_;
  std::string t_, id_;
};

TEST_F(MixedIndex, FindsWordsOfEveryScriptWhateverTheirCaseAndMarks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"creme BRULEE", "1"}, {"café", "1"},         {"STRASSE", "1"},       {"straße", "1"},
      {"图书", "2"},          {"学习", "2"},          {"美術館", "3"},         {"コンピューター", "4"},
      {"กิน", "5"},           {"ข้าว", "5"},          {"الكتاب", "6"},        {"الطَّاوِلَة", "6"},
  };
  for (const auto& [words, row] : cases) EXPECT_EQ(Find(words), std::vector<std::string>{row}) << words;
  EXPECT_TRUE(Find("tea").empty());
}

TEST_F(MixedIndex, EntityNamesMapToTheirCanonicalTerm) {
  // Any language's name of a country finds the document naming it in another.
  for (const std::string name : {"Germany", "deutschland", "Allemagne", "ألمانيا", "德国", "ドイツ"}) {
    EXPECT_EQ(Find(name), std::vector<std::string>{"7"}) << name;
  }
  EXPECT_EQ(Find("USA"), std::vector<std::string>{"7"});
  db_.Exec("CREATE VIRTUAL TABLE vocab USING fts5vocab(docs, 'instance')");
  // "United States" became one token spanning both words; its words are not indexed.
  EXPECT_EQ(db_.Column("SELECT term || ' ' || offset FROM vocab WHERE doc = 7 AND term LIKE 'iso%' ORDER BY offset"),
            (std::vector<std::string>{"iso3166:us 4", "iso3166:de 7"}));
  EXPECT_TRUE(db_.Column("SELECT term FROM vocab WHERE term IN ('united', 'states')").empty());
}

TEST_F(MixedIndex, GermanCompoundsAreSplitIntoKnownWords) {
  EXPECT_EQ(Find("Dampfschiff"), std::vector<std::string>{"8"});
  EXPECT_EQ(Find("donau"), std::vector<std::string>{"8"});
}

TEST_F(MixedIndex, HighlightOffsetsStayInTheInput) {
  EXPECT_EQ(db_.Value("SELECT highlight(docs, 0, '[', ']') FROM docs WHERE docs MATCH " + t_ + "_query('usa', 0, ?)",
                      {id_}),
            "A trip to the [United States] and to Bundesrepublik Deutschland");
  EXPECT_EQ(db_.Value("SELECT highlight(docs, 0, '[', ']') FROM docs WHERE docs MATCH " + t_ + "_query('cafe', 0, ?)",
                      {id_}),
            "Crème brûlée at the [CAFÉ] near the Straße");
}

TEST_F(MixedIndex, QueryFunctionBuildsLiteralTerms) {
  auto query = [&](const std::string& text, const std::string& mode) {
    std::string error;
    return db_.Value("SELECT " + t_ + "_query(?, " + mode + ", ?)", {text, id_}, &error).value_or(error);
  };
  EXPECT_EQ(query("Hello, World", "0"), Literal("hello") + " AND " + Literal("world"));
  EXPECT_EQ(query("Hello, World", "1"), Literal("hello") + "* AND " + Literal("world") + "*");
  EXPECT_EQ(query("Hello, World", "2"), Literal("hello") + " AND " + Literal("world") + "*");
  for (const char* mode : {"0", "1", "2"}) EXPECT_EQ(query(" ,;! ", mode), "\"\"");
  EXPECT_EQ(query("x", "3"), "Runeseg prefix mode must be 0, 1 or 2");
  EXPECT_EQ(query("x", "-1"), "Runeseg prefix mode must be 0, 1 or 2");
  std::string error;
  EXPECT_EQ(db_.Value("SELECT " + t_ + "_query('x', 0, NULL)", {}, &error).value_or(error),
            "Missing Runeseg dictionary SHA-256");
  // A user typing the literal prefix gets ordinary words.
  EXPECT_EQ(query(kAtomPrefix + "6869", "0"), Literal("zelkor") + " AND " + Literal("runeseg") + " AND " +
                                                   Literal("token") + " AND " + Literal("v1") + " AND " +
                                                   Literal("6869"));
  // Prefix search through the query function.
  EXPECT_EQ(db_.Column("SELECT rowid FROM docs WHERE docs MATCH " + t_ + "_query('caf', 2, ?)", {id_}),
            std::vector<std::string>{"1"});
}

TEST_F(MixedIndex, LiteralTermsReachTheIndexUnchanged) {
  EXPECT_EQ(db_.Column("SELECT rowid FROM docs WHERE docs MATCH ?", {Literal("学习")}), std::vector<std::string>{"2"});
  std::string error;
  // Odd or upper-case digits are refused.
  EXPECT_NE(db_.TryExec("SELECT * FROM docs WHERE docs MATCH '\"" + kAtomPrefix + "abc\"'", &error), SQLITE_OK);
  EXPECT_NE(db_.TryExec("SELECT * FROM docs WHERE docs MATCH '\"" + kAtomPrefix + "6A\"'", &error), SQLITE_OK);
  // The prefix alone is no token at all.
  EXPECT_TRUE(db_.Column("SELECT rowid FROM docs WHERE docs MATCH '\"" + kAtomPrefix + "\"'").empty());
}

TEST_F(MixedIndex, MalformedUtf8IsRefusedWithoutTokens) {
  std::string error;
  for (const char* blob : {"x'41ff42'", "x'4142c3'", "x'41eda080'", "x'c0af'", "x'f4908080'"}) {
    EXPECT_EQ(db_.TryExec(std::string("INSERT INTO docs(rowid, body) VALUES (99, CAST(") + blob + " AS TEXT))", &error),
              SQLITE_ERROR)
        << blob;
  }
  EXPECT_EQ(db_.Value("SELECT count(*) FROM docs WHERE rowid = 99"), "0");
  EXPECT_EQ(db_.Value("SELECT " + t_ + "_query(CAST(x'41ff' AS TEXT), 0, ?)", {id_}, &error).value_or(error),
            "Runeseg query tokenization failed");
}

TEST(FtsExtension, LegacyTokenizerUsesTheDefaultDictionary) {
  Db db;
  db.Configure();
  db.Exec("CREATE VIRTUAL TABLE old USING fts5(body, tokenize='zelkor_runeseg_v1')");
  db.Exec("INSERT INTO old VALUES ('Vacances en Allemagne'), ('Vacances au Japon')");
  EXPECT_EQ(db.Column("SELECT rowid FROM old WHERE old MATCH zelkor_runeseg_query('Deutschland', 0)"),
            std::vector<std::string>{"1"});
  std::string error;
  EXPECT_NE(db.TryExec("CREATE VIRTUAL TABLE bad USING fts5(body, tokenize='zelkor_runeseg_v1 extra')", &error),
            SQLITE_OK);
  EXPECT_NE(db.TryExec("CREATE VIRTUAL TABLE bad USING fts5(body, tokenize='" + db.TokenizerName() + "')", &error),
            SQLITE_OK);
}

TEST(FtsExtension, TableOpensBeforeConfigureButIndexingWaitsForIt) {
  Db db;
  const std::string t = db.TokenizerName();
  db.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + db.DefaultDictionary() + "')");
  std::string error;
  EXPECT_EQ(db.TryExec("INSERT INTO docs VALUES ('hello')", &error), SQLITE_ERROR);
  db.Configure();
  db.Exec("INSERT INTO docs VALUES ('hello')");
  EXPECT_EQ(db.Value("SELECT count(*) FROM docs WHERE docs MATCH 'hello'"), "1");
}

TEST(FtsExtension, ConnectionsOnManyThreadsShareOneDictionary) {
  // Each thread has its own connection; the dictionary is loaded once for the process and the
  // segmenter keeps per-thread state.
  std::vector<std::thread> threads;
  std::vector<std::string> found(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &found] {
      Db db;
      db.Configure();
      const std::string t = db.TokenizerName(), id = db.DefaultDictionary();
      db.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + id + "')");
      for (int k = 0; k < 50; ++k) {
        db.Exec("INSERT INTO docs VALUES ('第" + std::to_string(k) + "次 東京 trip to Deutschland " +
                std::to_string(i) + "')");
      }
      found[i] = db.Value("SELECT count(*) FROM docs WHERE docs MATCH " + t + "_query('Germany', 0, ?)", {id})
                     .value_or("error");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, std::vector<std::string>(4, "50"));
}

// A small dictionary made for the edge cases of entity matching.
TEST(FtsExtension, EntityMatchesFollowTokensAndFolding) {
  TempDir root;
  runeseg::TermsWriter terms;
  runeseg::FstBuilder builder;
  // Keys are case-folded surface forms, in byte order.
  builder.Add("grüsse", terms.Add("word:greeting"));
  builder.Add("new york", terms.Add("place:nyc"));
  builder.Add("ork cit", terms.Add("bad:inside-tokens"));
  builder.Add("stras", terms.Add("bad:inside-folding"));
  const std::string fst = builder.Finish(), terms_file = terms.Finish();
  const std::string id = runeseg::Sha256Hex({fst, terms_file});
  fs::create_directories(root.file(id));
  WriteFile(root.file(id + "/priority.fst"), fst);
  WriteFile(root.file(id + "/priority.terms"), terms_file);

  Db db;
  db.Configure(root.path());
  const std::string t = db.TokenizerName();
  db.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + id + "')");
  db.Exec("CREATE VIRTUAL TABLE vocab USING fts5vocab(docs, 'instance')");
  db.Exec("INSERT INTO docs(rowid, body) VALUES (1, 'I love NEW  YORK'), (2, 'I love NEW YORK'), (3, 'york city'),"
          " (4, 'Straße'), (5, 'Viele GRÜẞE'), (6, 'Viele Grüße')");
  auto terms_of = [&](int row) {
    return db.Column("SELECT term FROM vocab WHERE doc = " + std::to_string(row) + " ORDER BY offset");
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(terms_of(1), (V{"i", "love", "new", "york"}));  // the key has one space
  EXPECT_EQ(terms_of(2), (V{"i", "love", "place:nyc"}));
  EXPECT_EQ(terms_of(3), (V{"york", "city"}));    // a match inside tokens is dropped
  EXPECT_EQ(terms_of(4), (V{"strasse"}));         // "stras" would end inside the folded "ß"
  EXPECT_EQ(terms_of(5), (V{"viele", "word:greeting"}));
  EXPECT_EQ(terms_of(6), (V{"viele", "word:greeting"}));
  // Offsets of an entity are those of the input, whatever folding did to its length.
  auto marked = [&](int row, const std::string& word) {
    return db.Value("SELECT highlight(docs, 0, '[', ']') FROM docs WHERE rowid = " + std::to_string(row) +
                    " AND docs MATCH " + t + "_query(?, 0, ?)",
                    {word, id});
  };
  EXPECT_EQ(marked(2, "new york"), "I love [NEW YORK]");
  EXPECT_EQ(marked(5, "grüsse"), "Viele [GRÜẞE]");
  EXPECT_EQ(marked(6, "GRÜSSE"), "Viele [Grüße]");
}

// Copies the default dictionary into a fresh root after `damage` changed its files, under the
// folder name `rename` gives (by default the SHA-256 of the damaged files, so that only the
// damage itself is wrong).
struct DamagedDictionary {
  TempDir root;
  std::string id;
};

enum class Naming { kMatchContent, kKeepOld };

void MakeDamaged(DamagedDictionary* out, const std::string& source_id, Naming naming,
                 const std::function<void(std::string& fst, std::string& terms)>& damage) {
  const std::string source = DictionaryRoot() + "/" + source_id;
  std::string fst = ReadFile(source + "/priority.fst"), terms = ReadFile(source + "/priority.terms");
  ASSERT_FALSE(fst.empty());
  damage(fst, terms);
  out->id = naming == Naming::kKeepOld ? source_id : runeseg::Sha256Hex({fst, terms});
  fs::create_directories(out->root.file(out->id));
  WriteFile(out->root.file(out->id + "/priority.fst"), fst);
  WriteFile(out->root.file(out->id + "/priority.terms"), terms);
}

TEST(FtsExtension, DamagedDictionariesFailToOpen) {
  Db probe;
  const std::string source = probe.DefaultDictionary();
  struct Case {
    const char* name;
    Naming naming;
    std::function<void(std::string&, std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"folder named after other content", Naming::kKeepOld, [](std::string&, std::string& t) { t[100] ^= 1; }},
      {"fst header version 2", Naming::kMatchContent, [](std::string& f, std::string&) { f[0] = 2; }},
      {"one extra byte in the terms", Naming::kMatchContent, [](std::string&, std::string& t) { t.push_back('x'); }},
      {"fst checksum wrong", Naming::kMatchContent, [](std::string& f, std::string&) { f[f.size() / 2] ^= 0x40; }},
      {"terms magic wrong", Naming::kMatchContent, [](std::string&, std::string& t) { t[0] = 'X'; }},
      {"fst cut short", Naming::kMatchContent, [](std::string& f, std::string&) { f.resize(35); }},
  };
  for (const Case& c : cases) {
    DamagedDictionary d;
    MakeDamaged(&d, source, c.naming, c.damage);
    Db db;
    db.Configure(d.root.path());
    const std::string t = db.TokenizerName();
    std::string error;
    EXPECT_EQ(db.Value("SELECT " + t + "_version(?)", {d.id}, &error).value_or(error),
              "Cannot load or verify Runeseg dictionary " + d.id + " under " + d.root.path())
        << c.name;
    db.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='" + t + " " + d.id + "')");
    EXPECT_EQ(db.TryExec("INSERT INTO docs VALUES ('Deutschland')", &error), SQLITE_ERROR) << c.name;
    EXPECT_EQ(db.Value("SELECT " + t + "_query('x', 0, ?)", {d.id}, &error).value_or(error),
              "Cannot load or verify Runeseg dictionary " + d.id + " under " + d.root.path())
        << c.name;
  }
}

}  // namespace
}  // namespace zelkor::fts::testing
