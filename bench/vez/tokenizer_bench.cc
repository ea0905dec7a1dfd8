// Encode and decode throughput of the Qwen3.5 tokenizer over the real Qwen3 vocabulary, on
// English prose, code and a long run of CJK text, alone and doubled (one pre-tokenisation piece:
// its merge cost shows how merging scales with the length of a piece).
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
  static const std::string cjk_double = cjk + cjk;
  switch (kind) {
    case 0: return prose;
    case 1: return code;
    case 2: return cjk;
    default: return cjk_double;
  }
}

void BM_Encode(benchmark::State& state) {
  const Qwen35Tokenizer& tokenizer = Tokenizer();
  const std::string& text = Sample(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Encode(text, false, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// 0 prose, 1 code, 2 a CJK run, 3 the same run twice as long (the time per byte should hardly grow).
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_Decode(benchmark::State& state) {
  const Qwen35Tokenizer& tokenizer = Tokenizer();
  const std::vector<int64_t> ids = tokenizer.Encode(Sample(0), false, true);
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.Decode(ids, false));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();
