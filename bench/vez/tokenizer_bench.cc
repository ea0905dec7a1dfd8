// Encode and decode throughput of the Qwen3.5 tokenizer over the real Qwen3 vocabulary, on
// English prose, code and a long run of CJK text (one pre-tokenisation piece, whose merge cost
// grows with the square of its length).
#include <benchmark/benchmark.h>

#include <string>

#include "vez/tokenization/qwen35_tokenizer.h"

namespace {

using vez::tokenization::Qwen35Tokenizer;

const Qwen35Tokenizer& Tokenizer() {
  static const Qwen35Tokenizer tokenizer = Qwen35Tokenizer::Load(std::string(ZELKOR_DEPS_DIR) + "/tokenizer-qwen3/models");
  return tokenizer;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const std::string& Sample(int kind) {
  static const std::string prose = Repeat(
      "The quick brown fox doesn't jump over 2024 lazy dogs; it walks, instead, around them.\n", 50);
  static const std::string code = Repeat("for (int i = 0; i < n; ++i) {\n  total += values[i] * 2;\n}\n", 50);
  static const std::string cjk = Repeat("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", 100);
  return kind == 0 ? prose : kind == 1 ? code : cjk;
}

void BM_Encode(benchmark::State& state) {
  const Qwen35Tokenizer& tokenizer = Tokenizer();
  const std::string& text = Sample(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Encode(text, false, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2);

void BM_Decode(benchmark::State& state) {
  const Qwen35Tokenizer& tokenizer = Tokenizer();
  const std::vector<int64_t> ids = tokenizer.Encode(Sample(0), false, true);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Decode(ids, false));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();
