// The sampler operations against numpy: tests/models/sampling.py writes one table of cases per
// family (inputs, parameters, expected outputs), and each family runs every case here. The
// program runs with the GPU reported (the named kernels) and without (the array fallbacks), so
// both roads are held to the same numpy results, ids and masks exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "mlx/mlx.h"
#include "vez/generation/generation_testing.h"
#include "support/test_support.h"
#include "vez/generation/candidate_filters.h"
#include "vez/generation/fused_sample_and_stop.h"
#include "vez/generation/sampler_ops.h"

namespace {

namespace mx = mlx::core;
using vez::generation::testing::ErrorOf;
using vez::generation::testing::Ints;
namespace ops = vez::generation::sampler_ops;
namespace ex = vez::generation::experimental;
using nlohmann::json;

mx::array Decode(const json& j) {
  static const std::map<std::string, mx::Dtype> kTypes = {{"bool", mx::bool_},       {"int32", mx::int32},
                                                          {"int64", mx::int64},      {"uint32", mx::uint32},
                                                          {"float16", mx::float16}, {"float32", mx::float32}};
  const std::string hex = j["hex"];
  auto* bytes = new uint8_t[hex.size() / 2 + 1];
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return mx::array(bytes, j["shape"].get<mx::Shape>(), kTypes.at(j["dtype"]),
                   [](void* p) { delete[] static_cast<uint8_t*>(p); });
}

using Arrays = std::map<std::string, mx::array>;
using Op = std::function<Arrays(const Arrays&, const json&)>;

std::map<std::string, Op> OpTable() {
  std::map<std::string, Op> t;
  t["temperature"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyTemperature(in.at("logits"), in.at("temperatures"))}};
  };
  t["dense_penalties"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyDensePenalties(in.at("logits"), in.at("seen"), in.at("counts"), in.at("rep"),
                                                   in.at("freq"), in.at("pres"))}};
  };
  t["history_penalties"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyHistoryPenalties(in.at("logits"), in.at("recent"), in.at("lengths"), in.at("rep"),
                                                     in.at("freq"), in.at("pres"))}};
  };
  t["bad_words"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyBadWordsMask(in.at("logits"), in.at("words"), in.at("offsets"), in.at("count"),
                                                 in.at("history"), in.at("history_lengths"))}};
  };
  t["greedy_with_stop"] = [](const Arrays& in, const json&) {
    const auto s = ops::SelectGreedyTokenIdsWithStop(in.at("logits"), {in.at("stop_ids"), in.at("stop_lengths")});
    return Arrays{{"ids", s.token_ids}, {"stop", s.should_stop}};
  };
  t["gumbel_select"] = [](const Arrays& in, const json&) {
    return Arrays{{"ids", ops::SelectGumbelTokenIdsFromNoise(in.at("logits"), in.at("temperatures"), in.at("noise"))}};
  };
  t["selected_logprobs"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ComputeSelectedTokenLogprobs(in.at("logits"), in.at("ids"))}};
  };
  t["token_ranks"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ComputeTokenRanks(in.at("logits"), in.at("ids"))}};
  };
  auto shortlist = [](const ops::TopKShortlist& s) { return Arrays{{"ids", s.token_ids}, {"values", s.logits}}; };
  t["topk_exact"] = [=](const Arrays& in, const json&) {
    return shortlist(ops::TakeTopKShortlistExact(in.at("logits"), in.at("top_ks")));
  };
  t["topk_uniform"] = [=](const Arrays& in, const json& p) {
    return shortlist(ops::TakeTopKShortlistUniformExact(in.at("logits"), p["k"]));
  };
  t["topk_pivot"] = [=](const Arrays& in, const json& p) {
    return shortlist(ops::TakeTopKShortlistUniformPivotExact(in.at("logits"), p["k"]));
  };
  t["topp_sorted"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyTopPToSortedShortlistExact(in.at("logprobs"), in.at("top_ps"), in.at("outside"),
                                                               in.at("top_ks"))}};
  };
  t["min_p_rows"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyMinP(in.at("logits"), in.at("min_ps"))}};
  };
  t["apply_top_k"] = [](const Arrays& in, const json& p) {
    return Arrays{{"out", vez::generation::ApplyTopK(in.at("logprobs"), p["k"])}};
  };
  t["apply_top_p"] = [](const Arrays& in, const json& p) {
    return Arrays{{"out", vez::generation::ApplyTopP(in.at("logprobs"), p["p"])}};
  };
  t["apply_min_p"] = [](const Arrays& in, const json& p) {
    return Arrays{{"out", vez::generation::ApplyMinP(in.at("logprobs"), p["m"], p["keep"])}};
  };
  t["top_k_rows"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyTopKExact(in.at("logits"), in.at("top_ks"))}};
  };
  t["top_p_rows"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyTopPExact(in.at("logits"), in.at("top_ps"))}};
  };
  t["padded_bias"] = [](const Arrays& in, const json&) {
    return Arrays{{"out", ops::ApplyPaddedLogitBias(in.at("logits"), {in.at("allow"), in.at("allow_len")},
                                                    {in.at("bias_ids"), in.at("biases"), in.at("bias_len")},
                                                    {in.at("stop"), in.at("stop_len")}, in.at("current"),
                                                    in.at("min"))}};
  };
  auto fused = [](const ex::FusedStopSelection& s) {
    return Arrays{{"ids", s.token_ids}, {"stop", mx::astype(s.should_stop, mx::bool_)}};
  };
  t["fused_full"] = [=](const Arrays& in, const json&) {
    return fused(ex::SelectFusedSampledTokenIdsWithStopFromNoise(in.at("logits"), in.at("temperatures"),
                                                                 in.at("noise"),
                                                                 {in.at("stop_ids"), in.at("stop_counts")}));
  };
  t["fused_shortlist"] = [=](const Arrays& in, const json&) {
    return fused(ex::SelectFusedShortlistSampledTokenIdsWithStopFromNoise(
        in.at("scores"), in.at("ids"), in.at("temperatures"), in.at("noise"), {in.at("stop_ids"), in.at("stop_counts")}));
  };
  t["fused_filtered"] = [=](const Arrays& in, const json&) {
    return fused(ex::SelectFusedFilteredShortlistSampledTokenIdsWithStopFromNoise(
        in.at("logprobs"), in.at("ids"), in.at("temperatures"), in.at("noise"), in.at("top_ps"), in.at("min_ps"),
        in.at("top_ks"), in.at("keeps"), {in.at("stop_ids"), in.at("stop_counts")}));
  };
  return t;
}

// Empty when equal: integer and bool outputs exactly, float outputs within [rtol, atol] (NaN
// matches NaN, infinities match exactly).
std::string Compare(const mx::array& got, const mx::array& want, const json& tol) {
  if (got.shape() != want.shape()) return "shape differs";
  const bool floating = want.dtype() == mx::float32 || want.dtype() == mx::float16;
  if (floating && got.dtype() != want.dtype()) return "dtype differs";
  const auto g = mx::astype(got, mx::float64).to_vector<double>();
  const auto w = mx::astype(want, mx::float64).to_vector<double>();
  const double rtol = floating ? tol[0].get<double>() : 0, atol = floating ? tol[1].get<double>() : 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const bool ok = (std::isnan(w[i]) && std::isnan(g[i])) || (std::isinf(w[i]) && g[i] == w[i]) ||
                    (std::isfinite(w[i]) && std::fabs(g[i] - w[i]) <= atol + rtol * std::fabs(w[i]));
    if (!ok) return "element " + std::to_string(i) + ": got " + std::to_string(g[i]) + " want " + std::to_string(w[i]);
  }
  return "";
}

class SamplerNumpy : public ::testing::TestWithParam<std::string> {};

TEST_P(SamplerNumpy, MatchesNumpy) {
  const json cases = vez::generation::testing::SamplingCases(GetParam());
  ASSERT_GT(cases.size(), 0u);
  const auto table = OpTable();
  for (const json& c : cases) {
    if (c["road"] == "kernel" && !mx::gpu::is_available()) continue;
    Arrays in;
    for (const auto& [name, value] : c["inputs"].items()) in.emplace(name, Decode(value));
    const auto op = table.find(c["op"]);
    ASSERT_NE(op, table.end()) << "no operation " << c["op"];
    Arrays out;
    try {
      out = op->second(in, c["params"]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c["name"] << " threw: " << e.what();
      continue;
    }
    for (const auto& [name, value] : c["expect"].items()) {
      ASSERT_TRUE(out.count(name)) << c["name"] << ": no output " << name;
      const std::string diff = Compare(out.at(name), Decode(value), c["tol"]);
      EXPECT_EQ(diff, "") << c["name"] << " " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SamplerNumpy,
                         ::testing::Values("penalties", "selection", "shortlists", "filters", "masks", "fused"),
                         [](const auto& info) { return info.param; });

}  // namespace
