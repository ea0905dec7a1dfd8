// Entity dictionaries through the C interface: verification on open, process-wide sharing,
// lookups and terms.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"
#include "zelkor_runeseg/fst_builder.h"
#include "zelkor_runeseg/runeseg.h"
#include "zelkor_runeseg/terms_file.h"

namespace zelkor::runeseg {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

struct Files {
  std::string fst, terms;
};

Files Sample() {
  TermsWriter terms;
  FstBuilder builder;
  builder.Add("new york", terms.Add("place:nyc"));
  builder.Add("nyc", terms.Add("place:nyc"));
  builder.Add("paris", terms.Add("place:paris"));
  return {builder.Finish(), terms.Finish()};
}

// Writes the files under root/<id> and returns the id (by default their SHA-256).
std::string Install(const std::string& root, const Files& f, std::string id = "") {
  if (id.empty()) id = Sha256Hex({f.fst, f.terms});
  fs::create_directories(root + "/" + id);
  WriteFile(root + "/" + id + "/priority.fst", f.fst);
  WriteFile(root + "/" + id + "/priority.terms", f.terms);
  return id;
}

TEST(EntityDictionary, OpensSharesAndRereadsAfterClose) {
  TempDir root;
  const std::string id = Install(root.path(), Sample());
  zelkor_entity_dictionary* a = zelkor_entity_dictionary_open(root.path().c_str(), id.c_str());
  zelkor_entity_dictionary* b = zelkor_entity_dictionary_open(root.path().c_str(), id.c_str());
  ASSERT_TRUE(a && b);
  const std::string text = "nyc";
  const int32_t offsets[] = {0, 1, 2, 3};
  uint64_t ra = 0, rb = 0;
  ASSERT_EQ(zelkor_entity_longest(a, text.data(), text.size(), offsets, &ra), 3);
  ASSERT_EQ(zelkor_entity_longest(b, text.data(), text.size(), offsets, &rb), 3);
  const char *ta = nullptr, *tb = nullptr;
  size_t na = 0, nb = 0;
  ASSERT_EQ(zelkor_entity_term(a, ra, &ta, &na), 1);
  ASSERT_EQ(zelkor_entity_term(b, rb, &tb, &nb), 1);
  EXPECT_EQ(std::string(ta, na), "place:nyc");
  EXPECT_EQ(ta, tb);  // one dictionary in memory
  zelkor_entity_dictionary_close(a);
  zelkor_entity_dictionary_close(b);
  // Nothing holds it any more: the next open reads the files again.
  fs::remove(root.file(id + "/priority.terms"));
  EXPECT_EQ(zelkor_entity_dictionary_open(root.path().c_str(), id.c_str()), nullptr);
  zelkor_entity_dictionary_close(nullptr);
}

TEST(EntityDictionary, RefusesDamagedOrMisnamedDictionaries) {
  const Files good = Sample();
  struct Case {
    const char* name;
    std::function<void(Files&)> damage;
    bool keep_name;
  };
  const std::vector<Case> cases = {
      {"folder name is another digest", [](Files& f) { f.terms[60] ^= 1; }, true},
      {"fst format version 2", [](Files& f) { f.fst[0] = 2; }, false},
      {"terms magic differs", [](Files& f) { f.terms[3] = 'X'; }, false},
      {"terms file one byte longer", [](Files& f) { f.terms.push_back('\0'); }, false},
      {"terms payload digest wrong", [](Files& f) { f.terms.back() ^= 1; }, false},
      {"fst checksum wrong", [](Files& f) { f.fst[f.fst.size() - 1] ^= 1; }, false},
      {"record outside the terms file", [](Files& f) { f.terms.resize(50); }, false},
  };
  for (const Case& c : cases) {
    TempDir root;
    Files f = good;
    c.damage(f);
    const std::string id = Install(root.path(), f, c.keep_name ? Sha256Hex({good.fst, good.terms}) : "");
    EXPECT_EQ(zelkor_entity_dictionary_open(root.path().c_str(), id.c_str()), nullptr) << c.name;
  }
  TempDir root;
  const std::string id = Install(root.path(), good);
  EXPECT_EQ(zelkor_entity_dictionary_open("relative", id.c_str()), nullptr);
  EXPECT_EQ(zelkor_entity_dictionary_open(root.path().c_str(), std::string(64, 'A').c_str()), nullptr);
  EXPECT_EQ(zelkor_entity_dictionary_open(nullptr, id.c_str()), nullptr);
  // A file above the size limit is not even read.
  WriteFile(root.file(id + "/priority.fst"), std::string((64 << 20) + 1, 'x'));
  EXPECT_EQ(zelkor_entity_dictionary_open(root.path().c_str(), id.c_str()), nullptr);
}

TEST(EntityDictionary, RecordsSharingOneHugeTextAreRefusedQuickly) {
  // Records that all point at the same megabyte of text: checking each record's text would
  // read gigabytes when there are thousands of them.
  auto install = [](const std::string& root, int records) {
    const std::string text(1 << 20, 'x');
    std::string payload;
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (int r = 0; r < records; ++r) {
      put32(static_cast<uint32_t>((records - r - 1) * 8));  // to the text after all records
      put32(static_cast<uint32_t>(text.size()));
    }
    payload += text;
    std::string terms(kTermsMagic);
    for (int i = 0; i < 8; ++i) terms.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xFF));
    terms += Sha256({payload}) + payload;
    FstBuilder builder;
    for (int r = 0; r < records; ++r) {
      char key[16];
      std::snprintf(key, sizeof key, "k%05d", r);
      builder.Add(key, static_cast<uint64_t>(r) * 8);
    }
    return Install(root, Files{builder.Finish(), terms});
  };
  TempDir root;
  const std::string few = install(root.path(), 4);
  zelkor_entity_dictionary* d = zelkor_entity_dictionary_open(root.path().c_str(), few.c_str());
  EXPECT_NE(d, nullptr);
  zelkor_entity_dictionary_close(d);
  const std::string many = install(root.path(), 2000);
  EXPECT_EQ(zelkor_entity_dictionary_open(root.path().c_str(), many.c_str()), nullptr);
}

TEST(EntityDictionary, LookupArguments) {
  TempDir root;
  const std::string id = Install(root.path(), Sample());
  zelkor_entity_dictionary* d = zelkor_entity_dictionary_open(root.path().c_str(), id.c_str());
  ASSERT_NE(d, nullptr);
  const std::string text = "new york!";
  int32_t offsets[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint64_t record = 0;
  EXPECT_EQ(zelkor_entity_longest(nullptr, text.data(), text.size(), offsets, &record), -1);
  EXPECT_EQ(zelkor_entity_longest(d, nullptr, text.size(), offsets, &record), -1);
  EXPECT_EQ(zelkor_entity_longest(d, text.data(), text.size(), nullptr, &record), -1);
  EXPECT_EQ(zelkor_entity_longest(d, text.data(), text.size(), offsets, nullptr), -1);
  EXPECT_EQ(zelkor_entity_longest(d, text.data(), text.size(), offsets, &record), 8);
  offsets[0] = -1;
  EXPECT_EQ(zelkor_entity_longest(d, text.data(), text.size(), offsets, &record), 0);
  const char* term = nullptr;
  size_t length = 0;
  EXPECT_EQ(zelkor_entity_term(d, 1u << 30, &term, &length), 0);
  EXPECT_EQ(zelkor_entity_term(d, UINT64_MAX - 10, &term, &length), 0);
  zelkor_entity_dictionary_close(d);
}

TEST(EntityDictionary, BuilderToolFoldsKeysAndKeepsTheFirstTerm) {
  TempDir dir;
  WriteFile(dir.file("list.tsv"),
            "Köln\tcity:cologne\n"
            "KÖLN\tcity:second\n"  // folds to the same key: the first line wins
            "Cologne\tcity:cologne\n");
  auto built = zelkor::testing::Run(zelkor::testing::BinaryPath("zelkor_runeseg_dictbuild"),
                                    {dir.file("list.tsv"), dir.path()});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string id = built.out.substr(0, built.out.find('\n'));
  zelkor_entity_dictionary* d = zelkor_entity_dictionary_open(dir.path().c_str(), id.c_str());
  ASSERT_NE(d, nullptr);
  for (const std::string key : {"köln", "cologne"}) {
    std::vector<int32_t> offsets(key.size() + 1);
    for (size_t i = 0; i <= key.size(); ++i) offsets[i] = static_cast<int32_t>(i);
    uint64_t record = 0;
    ASSERT_EQ(zelkor_entity_longest(d, key.data(), key.size(), offsets.data(), &record),
              static_cast<int32_t>(key.size()));
    const char* term = nullptr;
    size_t length = 0;
    ASSERT_EQ(zelkor_entity_term(d, record, &term, &length), 1);
    EXPECT_EQ(std::string(term, length), "city:cologne") << key;
  }
  zelkor_entity_dictionary_close(d);

  WriteFile(dir.file("bad.tsv"), "no tab here\n");
  auto bad = zelkor::testing::Run(zelkor::testing::BinaryPath("zelkor_runeseg_dictbuild"),
                                  {dir.file("bad.tsv"), dir.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad.tsv:1: expected surface<TAB>term"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace zelkor::runeseg
