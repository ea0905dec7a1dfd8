// The graph splitter's primitives: configuration and parameters, the character rule, sentences
// and chunks, refinement, the similarity matrix and Louvain (against the Python reference on
// random graphs), normalisation and output chunks, and the two length rules.
#include <gtest/gtest.h>

#include <random>

#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/graph_splitter_service/louvain.h"
#include "reranker/graph_splitter_service/sentence_chunks.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using Extra = AppConfig::ExtraValue;

TEST(GraphSplitterConfig, LookupAndOverrides) {
  AppConfig app;
  GraphSplitterState defaults;
  read_graph_splitter_config(app, defaults);
  EXPECT_EQ(defaults.max_segment_len, 3000);
  app.extra["chunk_size"] = Extra{int32_t{1024}};
  app.extra["graph_script"] = Extra{Extra::Map{{"chunk_size", Extra{int32_t{256}}}, {"initial_threshold", Extra{int32_t{1}}}}};
  app.extra["max_iterations"] = Extra{2.5f};  // a float for an integer key: ignored
  app.extra["streaming_session_ttl_seconds"] = Extra{int32_t{1}};
  GraphSplitterState s;
  read_graph_splitter_config(app, s);
  EXPECT_EQ(s.chunk_size, 256);
  EXPECT_EQ(s.initial_threshold, 1.0);
  EXPECT_EQ(s.max_iterations, 20);
  EXPECT_EQ(s.streaming_session_ttl_seconds, 1);
  app.extra["graph_script"] = Extra{std::string("not a map")};
  read_graph_splitter_config(app, s);
  EXPECT_EQ(s.chunk_size, 1024);

  const SplitParams p = build_split_params(s, json{{"chunk_size", 99.9}, {"min_process_chars", 5e12}, {"max_iterations", -1e12},
                                                   {"allow_char_chunk_fallback", true}, {"initial_threshold", 0.5}});
  EXPECT_EQ(p.chunk_size, 99);
  EXPECT_EQ(p.min_process_chars, INT_MAX);  // clamped, not wrapped
  EXPECT_EQ(p.max_iterations, INT_MIN);
  EXPECT_TRUE(p.allow_char_chunk_fallback);
  EXPECT_EQ(p.initial_threshold, 0.5);
  EXPECT_THROW(build_split_params(s, json{{"chunk_size", "512"}}), json::type_error);
}

TEST(GraphSplitterText, CharactersSentencesAndChunks) {
  const std::string a_stop_b = "a\u3002b";
  EXPECT_EQ(sentence_end_len_at(a_stop_b, 1), 3u);
  EXPECT_EQ(sentence_end_len_at(a_stop_b, 0), 0u);
  EXPECT_EQ(sentence_end_len_at("x\n", 1), 1u);
  EXPECT_EQ(sentence_end_len_at("x\xE3\x80", 1), 0u);  // a cut marker at the end
  EXPECT_EQ(sentence_end_len_at("x", 1), 0u);
  EXPECT_EQ(utf8_char_count("\x80\x80z"), 3);  // stray continuation bytes count one each
  const std::string cjk = "\u4F60\u597D\u5417";
  for (auto [offset, want] : std::vector<std::pair<size_t, int>>{{0, 0}, {1, 1}, {3, 1}, {4, 2}, {100, 3}})
    EXPECT_EQ(utf8_byte_to_char(cjk, offset), want) << offset;

  EXPECT_EQ(split_into_sentences_py("Hello world. How are you? Fine"), (std::vector<std::string>{"Hello world.", "How are you?"}));
  EXPECT_EQ(split_into_sentences_py("Why?!"), (std::vector<std::string>{"Why?", "!"}));
  EXPECT_EQ(split_into_sentences_py("So..."), (std::vector<std::string>{"So.", ".", "."}));
  EXPECT_TRUE(split_into_sentences_py("no marker").empty());

  EXPECT_EQ(create_sentence_chunks_py("aaaa. bbbb. cccc.", 10, 1, false),
            (std::vector<std::string>{"aaaa. bbbb.", "bbbb. cccc."}));
  EXPECT_EQ(create_sentence_chunks_py("aaaa. bbbb. cccc.", 10, 0, false), (std::vector<std::string>{"aaaa. bbbb.", "cccc."}));
  EXPECT_EQ(create_sentence_chunks_py("hello world foo", 6, 1, true), (std::vector<std::string>{"hello ", "world ", "foo"}));
  EXPECT_EQ(create_sentence_chunks_py("a,b,c", 0, 1, true), (std::vector<std::string>{"a,", "b,", "c"}));
  EXPECT_TRUE(create_sentence_chunks_py("hello world foo", 6, 1, false).empty());
  EXPECT_THROW(create_sentence_chunks_py("aaaa. bbbb. cccc.", 10, -1, false), std::length_error);

  std::string text = std::string(60, 'x') + "." + std::string(37, 'y') + " zz";  // '.' at 60, space at 98
  EXPECT_EQ(refine_split_point_char(text, 0), 0);
  EXPECT_EQ(refine_split_point_char(text, static_cast<int>(text.size())), static_cast<int>(text.size()));
  EXPECT_EQ(refine_split_point_char(text, 100), 61);  // the strong marker wins over a nearer space
  EXPECT_EQ(refine_split_point_char("ab\u3002cd.ef", 6), 6);  // the rightmost strong marker
  EXPECT_EQ(refine_split_point_char("abc, de fg", 9), 4);
  EXPECT_EQ(refine_split_point_char("abcdefgh", 4), -1);
}

TEST(GraphSplitterLouvain, CasesAndTheReferenceOnRandomGraphs) {
  LouvainGraph none(3);
  EXPECT_EQ(none.detect_communities(1.0), (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  LouvainGraph triangles(6);
  for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}}) triangles.add_edge(a, b, 1);
  triangles.add_edge(3, 3, 5);  // ignored
  auto c = triangles.detect_communities(1.0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(triangles.detect_communities(1.0), c);
  LouvainGraph one(3);
  one.add_edge(0, 1, 1);
  EXPECT_EQ(one.detect_communities(1.0), (std::vector<std::vector<int>>{{0, 1}, {2}}));
  EXPECT_TRUE(LouvainGraph(0).detect_communities(1.0).empty());
  EXPECT_TRUE(compute_similarity_matrix({}).empty());
  EXPECT_EQ(compute_similarity_matrix({{2, 0}}), (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_EQ(compute_similarity_matrix({{1, 2, 3}, {4, 5}})[0][1], 14.0);

  // Random weighted graphs at three resolutions against the independent reference.
  std::mt19937 rng(7);
  json graphs = json::array();
  std::vector<LouvainGraph> built;
  std::vector<double> resolutions;
  for (int g = 0; g < 12; ++g) {
    const int n = 5 + static_cast<int>(rng() % 40);
    LouvainGraph graph(n);
    json edges = json::array();
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b < n; ++b)
        if (rng() % 100 < 15 + (a / 8 == b / 8 ? 50 : 0)) {
          const double w = 0.5 + (rng() % 1000) / 2000.0;
          graph.add_edge(a, b, w);
          edges.push_back({a, b, w});
        }
    for (double r : {1.0, 0.8, 0.6}) {
      graphs.push_back({{"n", n}, {"edges", edges}, {"resolution", r}});
      built.push_back(graph);
      resolutions.push_back(r);
    }
  }
  zelkor::testing::TempDir dir;
  zelkor::testing::WriteFile(dir.file("g.json"), json{{"graphs", graphs}}.dump());
  const auto ref = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {GRAPH_REFERENCE, "louvain", dir.file("g.json")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const json want = json::parse(ref.out)["communities"];
  for (size_t i = 0; i < built.size(); ++i)
    EXPECT_EQ(json(built[i].detect_communities(resolutions[i])), want[i]) << "graph " << i;
}

TEST(GraphSplitterText, NormalisationAndOutputChunks) {
  struct Case {
    std::string raw, want;
  };
  for (const Case& c : {Case{"Hello\n\nWorld", "Hello\nWorld"}, Case{"a\nb", "a b"}, Case{"a  \n  b", "a b"},
                        Case{"  text  ", "text"}, Case{"line1\r\nline2", "line1\r line2"}, Case{"a\t\tb", "a\t\tb"},
                        Case{" \n ", ""}})
    EXPECT_EQ(preprocess_text(c.raw).text, c.want) << c.raw;
  const PreprocessResult padded = preprocess_text("  text  ");
  EXPECT_EQ(padded.raw_offsets.front(), 2);
  EXPECT_EQ(padded.raw_offsets.back(), 6);
  EXPECT_EQ(preprocess_text("  ").raw_offsets, std::vector<int>{2});

  const auto end_of = [](const std::string& text) {
    const PreprocessResult pre = preprocess_text(text);
    const auto chunks = build_output_chunks({{0, utf8_char_count(pre.text)}}, pre, text);
    return chunks.empty() ? std::string("(none)") : chunks[0].text;
  };
  EXPECT_EQ(end_of("We agree,"), "We agree.");
  EXPECT_EQ(end_of("A list: x, y;"), "A list: x, y.");
  EXPECT_EQ(end_of("a ;,;"), "a.");
  EXPECT_EQ(end_of("Done!"), "Done!");
  EXPECT_EQ(end_of("Wait..."), "Wait...");
  EXPECT_EQ(end_of("\u597D\u3002"), "\u597D\u3002");
  EXPECT_EQ(end_of("\u597D\uFF0C"), "\u597D.");
  EXPECT_EQ(end_of("he said \u201Cno\u201D"), "he said \u201Cno\u201D.");

  // Bounds point into the raw text: a segment starting in a collapsed run of spaces starts at
  // its first space; characters, not bytes.
  const std::string raw = "\u4F60\u597D  \n  world";
  const PreprocessResult pre = preprocess_text(raw);
  ASSERT_EQ(pre.text, "\u4F60\u597D world");
  const auto chunks = build_output_chunks({{0, 2}, {2, 8}, {5, 5}}, pre, raw);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].raw_start_byte, 6);
  EXPECT_EQ(chunks[1].raw_start_char, 2);
  EXPECT_EQ(chunks[1].raw_end_char, utf8_char_count(raw));
  EXPECT_EQ(chunks[1].text, " world.");
}

TEST(GraphSplitterPhases, MergeAndSplitOversized) {
  const auto merged = [](std::vector<int> lengths, int min_len) {
    std::vector<Segment> segs;
    int at = 0;
    for (int l : lengths) {
      segs.push_back({at, at + l});
      at += l;
    }
    merge_segments_smart(segs, min_len);
    std::vector<int> out;
    for (const Segment& s : segs) out.push_back(s.length());
    return out;
  };
  EXPECT_EQ(merged({400, 100, 300}, 150), (std::vector<int>{400, 400}));
  EXPECT_EQ(merged({300, 100, 300}, 150), (std::vector<int>{400, 300}));
  EXPECT_EQ(merged({100, 20, 300}, 150), (std::vector<int>{420}));
  EXPECT_EQ(merged({100}, 150), (std::vector<int>{100}));

  const auto words = [](int chars) {
    std::string s;
    while (static_cast<int>(s.size()) < chars) s += "word ";
    return s.substr(0, chars);
  };
  std::string t = words(9000);
  EXPECT_EQ(split_oversized({0, 4200}, t, 4000, 375).size(), 1u);
  EXPECT_EQ(split_oversized({0, 4201}, t, 4000, 375).size(), 2u);
  const auto three = split_oversized({0, 9000}, t, 4000, 375);
  ASSERT_EQ(three.size(), 3u);
  // Cuts are refined to a space within 200 characters before and 50 after each target.
  EXPECT_NEAR(three[0].end, 3000, 60);
  EXPECT_NEAR(three[1].end, 6000, 120);
  EXPECT_EQ(three[2].end, 9000);
  EXPECT_EQ(split_oversized({0, 1100}, t, 1000, 600).size(), 1u);  // the tail rule ends at once
  // A maximum near the int limit neither overflows nor splits.
  EXPECT_EQ(split_oversized({0, 9000}, t, INT_MAX, 375).size(), 1u);
}

}  // namespace
