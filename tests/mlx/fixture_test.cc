// The operations against numpy: make_fixtures.py writes one table of cases per family of
// operations (inputs, parameters, expected result and how to compare), and each family is one
// test here that runs every case of its table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "mlx/mlx.h"
#include "support/test_support.h"

namespace mx = mlx::core;
using nlohmann::json;

namespace {

mx::Dtype dtype_named(const std::string& name) {
  static const std::map<std::string, mx::Dtype> kTypes = {
      {"bool", mx::bool_},       {"uint8", mx::uint8},     {"uint16", mx::uint16},   {"uint32", mx::uint32},
      {"uint64", mx::uint64},    {"int8", mx::int8},       {"int16", mx::int16},     {"int32", mx::int32},
      {"int64", mx::int64},      {"float16", mx::float16}, {"float32", mx::float32}, {"float64", mx::float64},
      {"bfloat16", mx::bfloat16}};
  return kTypes.at(name);
}

mx::array decode(const json& j) {
  const mx::Dtype t = dtype_named(j["dtype"]);
  const mx::Shape shape = j["shape"].get<mx::Shape>();
  const std::string hex = j["hex"];
  auto* bytes = new uint8_t[hex.size() / 2 + 1];
  for (size_t i = 0; i < hex.size() / 2; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return mx::array(bytes, shape, t, [](void* p) { delete[] static_cast<uint8_t*>(p); });
}

std::vector<int> ints(const json& p, const char* key) { return p.at(key).get<std::vector<int>>(); }

using OpFn = std::function<mx::array(const std::vector<mx::array>&, const json&)>;

std::map<std::string, OpFn> op_table() {
  std::map<std::string, OpFn> t;
  t["astype"] = [](auto& in, auto& p) { return mx::astype(in[0], dtype_named(p["dtype"])); };
#define BINARY(name) t[#name] = [](auto& in, auto&) { return mx::name(in[0], in[1]); };
  BINARY(add) BINARY(subtract) BINARY(multiply) BINARY(divide) BINARY(maximum) BINARY(minimum) BINARY(power)
  BINARY(floor_divide) BINARY(remainder) BINARY(equal) BINARY(not_equal) BINARY(greater) BINARY(greater_equal)
  BINARY(less) BINARY(less_equal) BINARY(logical_and) BINARY(logical_or) BINARY(arctan2) BINARY(logaddexp)
#undef BINARY
#define UNARY(name) t[#name] = [](auto& in, auto&) { return mx::name(in[0]); };
  UNARY(exp) UNARY(log) UNARY(log1p) UNARY(sqrt) UNARY(rsqrt) UNARY(sin) UNARY(cos) UNARY(tanh) UNARY(erf)
  UNARY(sigmoid) UNARY(softplus) UNARY(expm1) UNARY(log2) UNARY(abs) UNARY(negative) UNARY(square) UNARY(sign)
  UNARY(floor) UNARY(ceil) UNARY(reciprocal) UNARY(arctan) UNARY(erfinv) UNARY(isnan) UNARY(isinf) UNARY(isfinite)
#undef UNARY
  t["round"] = [](auto& in, auto& p) { return mx::round(in[0], p.value("decimals", 0)); };
  t["clip"] = [](auto& in, auto&) {
    return mx::clip(in[0], in[1], in.size() > 2 ? std::optional<mx::array>(in[2]) : std::nullopt);
  };
#define REDUCE(name)                                                                 \
  t[#name] = [](auto& in, auto& p) {                                                 \
    if (p["all"]) return mx::name(in[0], p["keepdims"].template get<bool>());        \
    return mx::name(in[0], ints(p, "axes"), p["keepdims"].template get<bool>());     \
  };
  REDUCE(sum) REDUCE(mean) REDUCE(max) REDUCE(min) REDUCE(prod) REDUCE(logsumexp) REDUCE(all) REDUCE(any)
#undef REDUCE
  t["var"] = [](auto& in, auto& p) {
    if (p["all"]) return mx::var(in[0], p["keepdims"].template get<bool>());
    return mx::var(in[0], ints(p, "axes"), p["keepdims"].template get<bool>());
  };
  t["argmax"] = [](auto& in, auto& p) { return mx::argmax(in[0], p["axis"].template get<int>(), p["keepdims"].template get<bool>()); };
  t["argmin"] = [](auto& in, auto& p) { return mx::argmin(in[0], p["axis"].template get<int>(), p["keepdims"].template get<bool>()); };
  t["softmax"] = [](auto& in, auto& p) { return mx::softmax(in[0], ints(p, "axes"), p["precise"].template get<bool>()); };
  t["cumsum"] = [](auto& in, auto& p) {
    return mx::cumsum(in[0], p["axis"].template get<int>(), p["reverse"].template get<bool>(), p["inclusive"].template get<bool>());
  };
  t["reshape"] = [](auto& in, auto& p) { return mx::reshape(in[0], p["shape"].template get<mx::Shape>()); };
  t["reshape_t"] = [](auto& in, auto&) { return mx::reshape(mx::transpose(in[0], {1, 0, 2}), {3, 8}); };
  t["transpose"] = [](auto& in, auto& p) {
    return p.contains("axes") ? mx::transpose(in[0], ints(p, "axes")) : mx::transpose(in[0]);
  };
  t["slice"] = [](auto& in, auto& p) {
    return mx::slice(in[0], p["start"].template get<mx::Shape>(), p["stop"].template get<mx::Shape>(), p["strides"].template get<mx::Shape>());
  };
  t["slice_update"] = [](auto& in, auto& p) {
    return mx::slice_update(in[0], in[1], p["start"].template get<mx::Shape>(), p["stop"].template get<mx::Shape>(),
                            p["strides"].template get<mx::Shape>());
  };
  t["concatenate"] = [](auto& in, auto& p) { return mx::concatenate(in, p["axis"].template get<int>()); };
  t["stack"] = [](auto& in, auto& p) { return mx::stack(in, p["axis"].template get<int>()); };
  t["split_part"] = [](auto& in, auto& p) {
    const int axis = p["axis"];
    auto parts = p.contains("num") ? mx::split(in[0], p["num"].template get<int>(), axis)
                                   : mx::split(in[0], p["indices"].template get<mx::Shape>(), axis);
    return parts.at(p["part"].template get<int>());
  };
  t["squeeze"] = [](auto& in, auto& p) { return p.contains("axes") ? mx::squeeze(in[0], ints(p, "axes")) : mx::squeeze(in[0]); };
  t["expand_dims"] = [](auto& in, auto& p) { return mx::expand_dims(in[0], ints(p, "axes")); };
  t["broadcast_to"] = [](auto& in, auto& p) { return mx::broadcast_to(in[0], p["shape"].template get<mx::Shape>()); };
  t["repeat"] = [](auto& in, auto& p) {
    return p.contains("axis") ? mx::repeat(in[0], p["repeats"].template get<int>(), p["axis"].template get<int>())
                              : mx::repeat(in[0], p["repeats"].template get<int>());
  };
  t["tile"] = [](auto& in, auto& p) { return mx::tile(in[0], ints(p, "reps")); };
  t["pad"] = [](auto& in, auto& p) {
    return mx::pad(in[0], ints(p, "axes"), p["low"].template get<mx::Shape>(), p["high"].template get<mx::Shape>(),
                   mx::array(p["value"].template get<float>()), p["pad_mode"].template get<std::string>());
  };
  t["flatten"] = [](auto& in, auto& p) { return mx::flatten(in[0], p["start"].template get<int>(), p["end"].template get<int>()); };
  t["tril"] = [](auto& in, auto& p) { return mx::tril(in[0], p["k"].template get<int>()); };
  t["triu"] = [](auto& in, auto& p) { return mx::triu(in[0], p["k"].template get<int>()); };
  t["moveaxis"] = [](auto& in, auto& p) { return mx::moveaxis(in[0], p["source"].template get<int>(), p["destination"].template get<int>()); };
  t["swapaxes"] = [](auto& in, auto& p) { return mx::swapaxes(in[0], p["axis1"].template get<int>(), p["axis2"].template get<int>()); };
  t["arange"] = [](auto&, auto& p) {
    return mx::arange(p["start"].template get<double>(), p["stop"].template get<double>(), p["step"].template get<double>(),
                      dtype_named(p["dtype"]));
  };
  t["eye"] = [](auto&, auto& p) { return mx::eye(p["n"].template get<int>(), p["m"].template get<int>(), p["k"].template get<int>(), dtype_named(p["dtype"])); };
  t["tri"] = [](auto&, auto& p) { return mx::tri(p["n"].template get<int>(), p["m"].template get<int>(), p["k"].template get<int>(), dtype_named(p["dtype"])); };
  t["full"] = [](auto& in, auto& p) { return mx::full(p["shape"].template get<mx::Shape>(), in[0], dtype_named(p["dtype"])); };
  t["where"] = [](auto& in, auto&) { return mx::where(in[0], in[1], in[2]); };
  t["take"] = [](auto& in, auto& p) {
    return p.contains("axis") ? mx::take(in[0], in[1], p["axis"].template get<int>()) : mx::take(in[0], in[1]);
  };
  t["take_along_axis"] = [](auto& in, auto& p) { return mx::take_along_axis(in[0], in[1], p["axis"].template get<int>()); };
  t["put_along_axis"] = [](auto& in, auto& p) { return mx::put_along_axis(in[0], in[1], in[2], p["axis"].template get<int>()); };
  t["scatter"] = [](auto& in, auto& p) {
    std::vector<mx::array> idx(in.begin() + 1, in.end() - 1);
    return mx::scatter(in[0], idx, in.back(), ints(p, "axes"));
  };
  t["scatter_add"] = [](auto& in, auto& p) {
    std::vector<mx::array> idx(in.begin() + 1, in.end() - 1);
    return mx::scatter_add(in[0], idx, in.back(), ints(p, "axes"));
  };
  t["sort"] = [](auto& in, auto& p) { return mx::sort(in[0], p["axis"].template get<int>()); };
  t["argsort"] = [](auto& in, auto& p) { return mx::argsort(in[0], p["axis"].template get<int>()); };
  t["partition"] = [](auto& in, auto& p) { return mx::partition(in[0], p["kth"].template get<int>(), p["axis"].template get<int>()); };
  t["argpartition_values"] = [](auto& in, auto& p) {
    const int axis = p["axis"];
    return mx::take_along_axis(in[0], mx::argpartition(in[0], p["kth"].template get<int>(), axis), axis);
  };
  t["topk"] = [](auto& in, auto& p) { return mx::topk(in[0], p["k"].template get<int>(), p["axis"].template get<int>()); };
  t["matmul"] = [](auto& in, auto&) { return mx::matmul(in[0], in[1]); };
  t["matmul_bt"] = [](auto& in, auto&) { return mx::matmul(in[0], mx::transpose(in[1])); };
  t["addmm"] = [](auto& in, auto& p) {
    return mx::addmm(in[0], in[1], in[2], p["alpha"].template get<float>(), p["beta"].template get<float>());
  };
  t["conv1d"] = [](auto& in, auto& p) {
    return mx::conv1d(in[0], in[1], p["stride"].template get<int>(), p["padding"].template get<int>(),
                      p["dilation"].template get<int>(), p["groups"].template get<int>());
  };
  t["conv3d"] = [](auto& in, auto& p) {
    auto t3 = [&](const char* k) {
      const std::vector<int> v = ints(p, k);
      return std::make_tuple(v[0], v[1], v[2]);
    };
    return mx::conv3d(in[0], in[1], t3("stride"), t3("padding"), t3("dilation"), p["groups"].template get<int>());
  };
  t["rms_norm"] = [](auto& in, auto& p) {
    return mx::fast::rms_norm(in[0], in.size() > 1 ? std::optional<mx::array>(in[1]) : std::nullopt,
                              p["eps"].template get<float>());
  };
  t["layer_norm"] = [](auto& in, auto& p) {
    size_t i = 1;
    std::optional<mx::array> w, b;
    if (p["weight"]) w = in[i++];
    if (p["bias"]) b = in[i++];
    return mx::fast::layer_norm(in[0], w, b, p["eps"].template get<float>());
  };
  t["rope"] = [](auto& in, auto& p) {
    return mx::fast::rope(in[0], p["dims"].template get<int>(), p["traditional"].template get<bool>(),
                          p["base"].template get<float>(), p["scale"].template get<float>(), p["offset"].template get<int>());
  };
  t["rope_offset_array"] = [](auto& in, auto& p) {
    return mx::fast::rope(in[0], p["dims"].template get<int>(), p["traditional"].template get<bool>(),
                          p["base"].template get<float>(), p["scale"].template get<float>(), in[1]);
  };
  t["rope_freqs"] = [](auto& in, auto& p) {
    return mx::fast::rope(in[0], p["dims"].template get<int>(), p["traditional"].template get<bool>(), std::nullopt,
                          p["scale"].template get<float>(), p["offset"].template get<int>(), in[1]);
  };
  t["sdpa"] = [](auto& in, auto& p) {
    return mx::fast::scaled_dot_product_attention(in[0], in[1], in[2], p["scale"].template get<float>(),
                                                  p["mask_mode"].template get<std::string>(),
                                                  in.size() > 3 ? std::optional<mx::array>(in[3]) : std::nullopt);
  };
  t["sdpa_sinks"] = [](auto& in, auto& p) {
    return mx::fast::scaled_dot_product_attention(in[0], in[1], in[2], p["scale"].template get<float>(), "",
                                                  std::nullopt, in[3]);
  };
  t["quantize_part"] = [](auto& in, auto& p) {
    return mx::quantize(in[0], p["group_size"].template get<int>(), p["bits"].template get<int>(),
                        p["qmode"].template get<std::string>())
        .at(p["part"].template get<size_t>());
  };
  t["dequantize"] = [](auto& in, auto& p) {
    const std::optional<mx::array> biases = in.size() > 2 ? std::optional<mx::array>(in[2]) : std::nullopt;
    const std::optional<mx::Dtype> out =
        p.contains("out") ? std::optional<mx::Dtype>(dtype_named(p["out"])) : std::nullopt;
    return mx::dequantize(in[0], in[1], biases, p["group_size"].template get<int>(), p["bits"].template get<int>(),
                          p["qmode"].template get<std::string>(), std::nullopt, out);
  };
  t["requantize_words"] = [](auto& in, auto& p) {
    // quantize → dequantize → quantize keeps the packed words.
    const int gs = p["group_size"], bits = p["bits"];
    const auto q = mx::quantize(in[0], gs, bits);
    const mx::array w = mx::dequantize(q[0], q[1], q[2], gs, bits);
    return mx::quantize(w, gs, bits)[0];
  };
  t["quantized_matmul"] = [](auto& in, auto& p) {
    const std::optional<mx::array> biases = in.size() > 3 ? std::optional<mx::array>(in[3]) : std::nullopt;
    return mx::quantized_matmul(in[0], in[1], in[2], biases, true, p["group_size"].template get<int>(),
                                p["bits"].template get<int>(), p["qmode"].template get<std::string>());
  };
  return t;
}

// Bits of a float of the given type, ordered so that neighbouring values differ by 1.
int64_t ordered_bits(double v, mx::Dtype t) {
  int64_t b;
  int64_t sign_bit;
  if (t == mx::float16) {
    b = mx::float16_t(v).bits;
    sign_bit = 0x8000;
  } else if (t == mx::bfloat16) {
    b = mx::bfloat16_t(v).bits;
    sign_bit = 0x8000;
  } else if (t == mx::float32) {
    float f = static_cast<float>(v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    b = u;
    sign_bit = 0x80000000LL;
  } else {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return static_cast<int64_t>(u & 0x7fffffffffffffffULL) * ((u >> 63) ? -1 : 1);
  }
  return (b & sign_bit) ? -(b & (sign_bit - 1)) : b;
}

// Empty when equal under the mode; otherwise a description of the first difference.
std::string compare(const mx::array& got, const mx::array& want, const json& mode) {
  if (got.dtype() != want.dtype()) {
    return "dtype " + mx::dtype_to_string(got.dtype()) + " != " + mx::dtype_to_string(want.dtype());
  }
  if (got.shape() != want.shape()) return "shape differs";
  const std::string kind = mode[0];
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  if (kind == "partition") {
    const int kth = mode[1];
    const size_t row = want.ndim() ? want.shape(-1) : 1;
    for (size_t r = 0; r * row < w.size(); ++r) {
      std::vector<double> a(g.begin() + r * row, g.begin() + r * row + kth);
      std::vector<double> b(w.begin() + r * row, w.begin() + r * row + kth);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b || g[r * row + kth] != w[r * row + kth]) return "row " + std::to_string(r) + " is not partitioned";
    }
    return "";
  }
  for (size_t i = 0; i < w.size(); ++i) {
    const bool gn = std::isnan(g[i]), wn = std::isnan(w[i]);
    if (gn || wn) {
      if (gn != wn) return "element " + std::to_string(i) + ": NaN mismatch";
      continue;
    }
    bool ok;
    if (kind == "exact") {
      ok = g[i] == w[i] && std::signbit(g[i]) == std::signbit(w[i]);
    } else if (kind == "ulp") {
      ok = std::llabs(ordered_bits(g[i], got.dtype()) - ordered_bits(w[i], got.dtype())) <= mode[1].get<int64_t>();
    } else {
      const double rtol = mode[1], atol = mode[2];
      ok = std::fabs(g[i] - w[i]) <= atol + rtol * std::fabs(w[i]) || (std::isinf(w[i]) && g[i] == w[i]);
    }
    if (!ok) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "element %zu: got %.9g want %.9g", i, g[i], w[i]);
      return buf;
    }
  }
  return "";
}

class NumpyFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(NumpyFixture, MatchesNumpy) {
  zelkor::testing::TempDir dir;
  const std::string out = dir.file("cases.json");
  const auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                        {ZELKOR_SOURCE_DIR "/tests/mlx/make_fixtures.py",
                                         GetParam(), out});
  ASSERT_EQ(run.status, 0) << run.err;
  const json cases = json::parse(zelkor::testing::ReadFile(out))["cases"];
  ASSERT_GT(cases.size(), 0u);
  const auto ops = op_table();
  int failures = 0;
  for (const json& c : cases) {
    const std::string name = c["name"];
    std::vector<mx::array> inputs;
    for (const json& i : c["inputs"]) inputs.push_back(decode(i));
    const auto op = ops.find(c["op"]);
    ASSERT_NE(op, ops.end()) << "no operation " << c["op"];
    std::string diff;
    try {
      diff = compare(op->second(inputs, c["params"]), decode(c["expect"]), c["mode"]);
    } catch (const std::exception& e) {
      diff = std::string("threw: ") + e.what();
    }
    if (!diff.empty()) {
      ADD_FAILURE() << name << ": " << diff;
      if (++failures >= 25) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, NumpyFixture,
                         ::testing::Values("convert", "binary", "unary", "reduce", "shape", "index", "sort", "linalg",
                                           "fast", "quant"),
                         [](const auto& info) { return info.param; });

}  // namespace
