// The evaluator as the engine uses it: the center's functions over JSON data, the exact JSON
// text of results, the compile cache, evaluation batches and the evaluation budgets.
#include "center/internal/cel/evaluator.h"

#include <string>

#include <gtest/gtest.h>

namespace norvik::cel {
namespace {

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Evaluator::New(&ev_)); }

  // The JSON text of `expr` over the workflow input and node outputs, or "ERR: <message>".
  std::string Run(const std::string& expr, const StringMap& outputs = {}, const std::string& input = "{}") {
    ProgramRef p;
    if (go::Error err = ev_->Compile(expr, &p)) return "ERR: " + err.Text();
    std::string json;
    if (go::Error err = ev_->Evaluate(p, input, "asset-1", {{"k", "v"}}, outputs, &json)) return "ERR: " + err.Text();
    return json;
  }

  std::shared_ptr<Evaluator> ev_;
};

TEST_F(EvaluatorTest, CenterFunctionsOverNodeOutputs) {
  const StringMap outputs = {
      {"a", R"({"items":[{"v":[1,2]},{"v":3},{"w":1},{"v":null}],
                "words":[{"t":""},{"t":0},{"t":"x"}],
                "nested":[{"p":{"q":""}},{"p":{"q":"deep"}}],
                "texts":[{"s":"a"},{"s":""},{"s":null},{"s":2},{"s":1000000}],
                "clips":[{"start":0,"end":5,"id":1},{"start":10,"end":19,"id":2},{"start":20,"end":25,"id":3},{"start":30,"end":39,"id":4}],
                "seven":[{"start":60,"end":61},{"start":0,"end":3},{"start":10,"end":11},{"start":20,"end":25},
                         {"start":30,"end":31},{"start":40,"end":48},{"start":50,"end":52}],
                "reqs":[{"content":[{"contentType":"speech","confidence":0.2,"clips":[{"start":10,"pos":0}]}],"extra":1},
                        {"content":[{"contentType":"speech","clips":[{"start":2,"pos":1}]},{"clips":[{"start":5}]}]}],
                "obj":{"v":7}})"}};
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"flatten_list(nodes.a.output.items, 'v')", "[1,2,3,null]"},
      {"flatten_list(nodes.a.output.obj, 'v')", "7"},
      {"flatten_list('text', 'v')", R"("text")"},
      {"first_non_empty(nodes.a.output.words, 't')", "0"},
      {"last_non_empty(nodes.a.output.words, 't')", R"("x")"},
      {"first_non_empty(nodes.a.output.words, 'missing')", R"("")"},
      {"first_non_empty(nodes.a.output.nested, 'p.q')", R"("deep")"},
      {"concat_strings(nodes.a.output.texts, 's', ',')", R"("a,2,1e+06")"},
      {"concat_strings(nodes.a.output.obj, 'v', ',')", R"("7")"},
      {"select_longest_clips(nodes.a.output.clips, 3).map(c, c.id)", "[2,4,1]"},
      {"select_longest_clips(nodes.a.output.clips, 0)", "[]"},
      {"select_longest_clips(nodes.a.output.obj, 2)", R"([{"v":7}])"},
      {"size(partition_and_select_longest(nodes.a.output.seven, 3))", "3"},
      {"partition_and_select_longest(nodes.a.output.seven, 3).map(c, c.start)", "[20,40,50]"},
      {"partition_and_select_longest(nodes.a.output.seven, 7).map(c, c.start)", "[0,10,20,30,40,50,60]"},
      {"partition_and_select_longest(nodes.a.output.seven, 0).map(c, c.start)", "[0,10,20,30,40,50,60]"},
      {"merge_maps({'a': 1, 'b': 1}, {'b': 2})", R"({"a":1,"b":2})"},
      {"merge_maps(nodes.a.output.obj, 5)", R"({"v":7})"},
      {"trim_text('  \\u3000hi there\\n ')", R"("hi there")"},
      {"trim_text(null)", R"("NULL_VALUE")"},
      {"distinct_strings(['b', 'a', 'b', '', 1])", R"(["b","a","1"])"},
      {"distinct_strings('x')", "[]"},
      {"merge_embedding_requests(nodes.a.output.reqs, 'h', '/p', 3)",
       R"({"assetPath":"/p","content":[{"clips":[{"pos":1,"start":2},{"pos":0,"start":10}],"confidence":1,"contentType":"speech"},)"
       R"({"clips":[{"start":5}],"confidence":1,"contentType":"\u003cnil\u003e"}],"fileHashCode":"h","sourceType":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.expr, outputs), c.want) << c.expr;

  // Failures of the functions fail only that evaluation, with the evaluation prefix.
  const struct {
    const char* expr;
    const char* contains;
  } failing[] = {
      {"select_longest_clips(nodes.a.output.clips, -1)", "evaluation error: "},
      {"merge_embedding_requests([{'content': []}], 'h', '/p', 1)",
       "evaluation error: merge_embedding_requests produced empty content"},
      {"select_longest_clips(nodes.a.output.clips, nodes.a.output.obj.v)", "evaluation error: "},  // a double is no int
      {"flatten_list(nodes.a.output.items, 1)", "evaluation error: "},
  };
  for (const auto& c : failing) {
    const std::string got = Run(c.expr, outputs);
    EXPECT_EQ(got.rfind(std::string("ERR: ") + c.contains, 0), 0u) << c.expr << " gave " << got;
  }
}

TEST_F(EvaluatorTest, ResultsAreExactJsonText) {
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"'a<b>&c\\u2028'", R"("a\u003cb\u003e\u0026c\u2028")"},
      {"{'b': 1, 'a': [true, null, 2.5, 1e21, 0.000001, 1e-7]}", R"({"a":[true,null,2.5,1e+21,0.000001,1e-7],"b":1})"},
      {"{1: 'x', 2u: 'y'}", R"({"1":"x","2":"y"})"},
      {"workflow.input.n", "1"},
      {"workflow.asset_id + ':' + workflow.asset_metadata.k", R"("asset-1:v")"},
      {"null", "null"},
      {"9223372036854775807", "9223372036854775807"},
      {"b'ab'", "[97,98]"},
      {"[1, 2].exists_one(x, x > 1) && [1, 2].all(x, x > 0) && ![1].exists(x, x > 1)", "true"},
      {"[1, 2, 3].filter(x, x % 2 == 1).map(x, x * 10)", "[10,30]"},
      {"[1, 2, 3].map(x, x > 1, x)", "[2,3]"},
      {"'abc'.matches('^a.c$') && 'abc'.contains('b') && 'abc'.startsWith('ab') && 'abc'.endsWith('bc')", "true"},
      {"size('héllo') == 5 && 'b' in {'b': 1} && 2 in [1, 2] && 1 == 1.0 && 1u == 1", "true"},
      {"false && 1 / 0 == 1", "false"},
      {"1 / 0 == 1 || true", "true"},
      {"int('12') + int(2.9) == 14 && uint(3) == 3u && double('1.5') == 1.5 && string(1.5) == '1.5' && bool('true')", "true"},
      {"has(workflow.input.n) && !has(workflow.input.missing)", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.expr, {}, R"({"n":1})"), c.want) << c.expr;

  const struct {
    const char* expr;
    const char* prefix;
  } errors[] = {
      {"1.0 / 0.0", "ERR: failed to marshal evaluation result: json: unsupported value: +Inf"},
      {"9223372036854775807 + 1", "ERR: evaluation error: integer overflow"},
      {"-9223372036854775808 - 1", "ERR: evaluation error: integer overflow"},
      {"0u - 1u", "ERR: evaluation error: integer overflow"},
      {"1 % 0", "ERR: evaluation error: modulus by zero"},
      {"workflow.input.n + 1", "ERR: evaluation error: no such overload"},  // JSON numbers are doubles
      {"workflow.input.missing", "ERR: evaluation error: no such key: missing"},
      {"unknown_name", "ERR: compile error: undeclared reference to 'unknown_name'"},
      {"size(1, 2)", "ERR: compile error: found no matching overload for 'size'"},
      {"flatten_list([])", "ERR: compile error: found no matching overload for 'flatten_list'"},
      {"input.x", "ERR: compile error: undeclared reference to 'input'"},
      {"1 +", "ERR: compile error: "},
      {"'abc'.matches('(')", "ERR: evaluation error: invalid regular expression"},
  };
  for (const auto& c : errors) {
    const std::string got = Run(c.expr, {}, R"({"n":1})");
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << c.expr << " gave " << got;
  }
}

TEST_F(EvaluatorTest, ResultFormsAndInputErrors) {
  ProgramRef p;
  bool b = true;
  ASSERT_FALSE(ev_->Compile("null", &p));
  ASSERT_FALSE(ev_->EvaluateBool(p, "{}", "", {}, {}, &b));
  EXPECT_FALSE(b);
  std::vector<std::string> list = {"x"};
  ASSERT_FALSE(ev_->EvaluateStringList(p, "{}", "", {}, {}, "{}", &list));
  EXPECT_TRUE(list.empty());
  ASSERT_FALSE(ev_->Compile("output.next", &p));
  ASSERT_FALSE(ev_->EvaluateStringList(p, "{}", "", {}, {}, R"({"next":"b"})", &list));
  EXPECT_EQ(list, std::vector<std::string>{"b"});
  ASSERT_FALSE(ev_->EvaluateStringList(p, "{}", "", {}, {}, R"({"next":["b","c"]})", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
  go::Error err = ev_->EvaluateStringList(p, "{}", "", {}, {}, R"({"next":[1]})", &list);
  EXPECT_EQ(err.Text().rfind("result is not a string list: [1] (", 0), 0u) << err.Text();
  ASSERT_FALSE(ev_->Compile("'yes'", &p));
  err = ev_->EvaluateBool(p, "{}", "", {}, {}, &b);
  EXPECT_EQ(err.Text().rfind("result is not a boolean: \"yes\" (", 0), 0u) << err.Text();

  // Inputs: an array, text that is not JSON, invalid UTF-8, and an output that is not an object.
  std::string json;
  err = ev_->Evaluate(p, "[1]", "", {}, {}, &json);
  EXPECT_EQ(err.Text().rfind("failed to parse workflow input: ", 0), 0u) << err.Text();
  err = ev_->Evaluate(p, "{\"a\":\"\xff\"}", "", {}, {}, &json);
  EXPECT_EQ(err.Text().rfind("failed to parse workflow input: ", 0), 0u) << err.Text();
  err = ev_->Evaluate(p, "{}", "\xc3", {}, {}, &json);
  EXPECT_EQ(err.Text().rfind("failed to create workflow struct: ", 0), 0u) << err.Text();
  err = ev_->EvaluateAll(p, "{}", "", {}, {}, "[]", &json);
  EXPECT_EQ(err.Text().rfind("failed to parse output json: ", 0), 0u) << err.Text();
  EXPECT_EQ(ev_->EvaluatePrepared(p, nullptr, &json).Text(), "nil prepared CEL input");

  // A node output that is null, empty or {} reads as an empty object; a bad one fails naming it.
  EXPECT_EQ(Run("[nodes.a.output, nodes.b.output, nodes.c.output]", {{"a", "null"}, {"b", ""}, {"c", "{}"}}), "[{},{},{}]");
  EXPECT_EQ(Run("nodes.a.output", {{"a", "{oops"}}).rfind("ERR: failed to parse output of node a: ", 0), 0u);
  EXPECT_EQ(Run("has(nodes.missing)"), "false");
  EXPECT_EQ(Run("nodes.missing.output").rfind("ERR: evaluation error: ", 0), 0u);
}

TEST_F(EvaluatorTest, CompileCacheKeepsProgramsAndErrorsAndEvictsLeastRecent) {
  ProgramRef a, b;
  ASSERT_FALSE(ev_->Compile("1 + 1", &a));
  ASSERT_FALSE(ev_->Compile("1 + 1", &b));
  EXPECT_EQ(a.get(), b.get());
  go::Error e1 = ev_->Compile("1 +", &a);
  go::Error e2 = ev_->Compile("1 +", &b);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1, e2);  // the same cached error value, not a second compilation
  EXPECT_EQ(ev_->Compilations(), 2);

  // 512 entries: adding a 513th evicts the least recently used ("1 + 1" was touched last among
  // the first two, so "1 +" goes first).
  ASSERT_FALSE(ev_->Compile("1 + 1", &a));
  for (int i = 0; i < 511; ++i) ev_->Compile(std::to_string(i), &b);
  EXPECT_EQ(ev_->CachedExpressions(), 512u);
  ev_->Compile("1 +", &b);  // evicted, compiled again
  EXPECT_EQ(ev_->Compilations(), 2 + 511 + 1);
  EXPECT_EQ(ev_->CachedExpressions(), 512u);

  // An expression over 64 KiB is compiled anew on every call.
  const std::string big = "'" + std::string(70 * 1024, 'x') + "'";
  const int64_t before = ev_->Compilations();
  ev_->Compile(big, &a);
  ev_->Compile(big, &b);
  EXPECT_EQ(ev_->Compilations(), before + 2);
  EXPECT_NE(a.get(), b.get());
}

TEST_F(EvaluatorTest, BatchDecodesOnlyNamedOutputsOncePerText) {
  const StringMap outputs = {{"a", R"({"x":1})"}, {"b", R"({"x":2})"}, {"c", R"({"x":2})"}, {"d", R"({"x":4})"}};
  auto batch_with = [&](const std::string& expr, std::string* json, EvaluationBatch* batch) {
    ProgramRef p;
    ASSERT_FALSE(ev_->Compile(expr, &p));
    ASSERT_FALSE(ev_->NewEvaluationBatch("{}", "", {}, outputs, "{}", batch));
    ASSERT_FALSE(batch->Evaluate(p, json)) << expr;
  };
  std::string json;
  {
    EvaluationBatch batch;
    batch_with("nodes.a.output.x + nodes['b'].output.x", &json, &batch);
    EXPECT_EQ(json, "3");
    EXPECT_EQ(batch.DecodedNodeOutputs(), 2);
  }
  {
    EvaluationBatch batch;  // b and c have the same text: one decoding
    batch_with("nodes.b.output.x + nodes.c.output.x", &json, &batch);
    EXPECT_EQ(batch.DecodedNodeOutputs(), 1);
  }
  {
    EvaluationBatch batch;  // the size of nodes counts every offered node without decoding any
    batch_with("size(nodes)", &json, &batch);
    EXPECT_EQ(json, "4");
    EXPECT_EQ(batch.DecodedNodeOutputs(), 0);
  }
  {
    EvaluationBatch batch;  // a computed name may read any node: all are decoded
    batch_with("nodes['a' + ''].output.x", &json, &batch);
    EXPECT_EQ(batch.DecodedNodeOutputs(), 3);
  }
  // One batch, many evaluations: results and errors are remembered per program.
  ProgramRef ok, bad;
  ASSERT_FALSE(ev_->Compile("nodes.d.output.x", &ok));
  ASSERT_FALSE(ev_->Compile("nodes.zz.output", &bad));
  EvaluationBatch batch;
  ASSERT_FALSE(ev_->NewEvaluationBatch("{}", "", {}, outputs, "{}", &batch));
  ASSERT_FALSE(batch.Evaluate(ok, &json));
  ASSERT_FALSE(batch.Evaluate(ok, &json));
  EXPECT_EQ(json, "4");
  go::Error e1 = batch.Evaluate(bad, &json);
  go::Error e2 = batch.Evaluate(bad, &json);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(batch.DecodedNodeOutputs(), 1);
}

TEST_F(EvaluatorTest, BudgetsStopHostileExpressions) {
  // Nesting past the limit is refused when compiling, however it is written.
  for (const std::string& deep : {std::string(300, '(') + "1" + std::string(300, ')'), std::string(300, '!') + "true",
                                  "1" + [] {
                                    std::string s;
                                    for (int i = 0; i < 300; ++i) s += " + 1";
                                    return s;
                                  }()}) {
    ProgramRef p;
    go::Error err = ev_->Compile(deep, &p);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nesting exceeds 250 levels"), std::string::npos) << err.Text();
  }
  // Work and size grow without bound in a few characters; the budgets end the evaluation.
  std::shared_ptr<Evaluator> small;
  ASSERT_FALSE(Evaluator::New(&small, Limits{10'000, 1 << 20}));
  const char* hostile[] = {
      "[1,2,3,4,5,6,7,8,9,10].map(a, [1,2,3,4,5,6,7,8,9,10].map(b, [1,2,3,4,5,6,7,8,9,10].map(c, [1,2,3,4,5,6,7,8,9,10].map(d, d))))",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20].map(x, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' + "
      "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb' + string(x))"
      ".map(s, s + s + s + s + s + s + s + s).map(s, s + s + s + s + s + s + s + s).map(s, s + s + s + s + s + s + s + s)",
  };
  for (const char* expr : hostile) {
    ProgramRef p;
    ASSERT_FALSE(small->Compile(expr, &p));
    std::string json;
    go::Error err = small->Evaluate(p, "{}", "", {}, {}, &json);
    ASSERT_TRUE(err) << expr;
    EXPECT_EQ(err.Text().rfind("evaluation error: evaluation ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find("budget exceeded"), std::string::npos) << err.Text();
  }
  // `||` must not absorb a budget failure into a success.
  ProgramRef p;
  ASSERT_FALSE(small->Compile(std::string(hostile[0]) + ".size() > 0 || true", &p));
  std::string json;
  EXPECT_TRUE(small->Evaluate(p, "{}", "", {}, {}, &json));
  // The defaults leave ordinary work alone.
  EXPECT_EQ(Run("[1,2,3,4,5,6,7,8,9,10].map(a, [1,2,3,4,5,6,7,8,9,10].map(b, a * b)).size()"), "10");
}

}  // namespace
}  // namespace norvik::cel
