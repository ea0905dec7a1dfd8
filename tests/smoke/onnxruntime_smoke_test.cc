// ONNX Runtime, as the set-up installs it, loads and computes: each ONNX node test from Debian's
// libonnx-testdata runs and matches the expected output stored beside it.
#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char* kNodeTests = "/usr/share/libonnx-testdata/data/node";

onnx::TensorProto ReadTensor(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  onnx::TensorProto t;
  EXPECT_TRUE(t.ParseFromString(ss.str())) << path;
  return t;
}

std::vector<float> FloatData(const onnx::TensorProto& t) {
  if (!t.raw_data().empty()) {
    std::vector<float> v(t.raw_data().size() / sizeof(float));
    std::memcpy(v.data(), t.raw_data().data(), v.size() * sizeof(float));
    return v;
  }
  return {t.float_data().begin(), t.float_data().end()};
}

class NodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeTest, MatchesExpectedOutput) {
  const std::string dir = std::string(kNodeTests) + "/" + GetParam();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env, (dir + "/model.onnx").c_str(), opts);

  Ort::AllocatorWithDefaultOptions alloc;
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::vector<float>> buffers;
  std::vector<Ort::Value> inputs;
  std::vector<std::string> input_names;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    input_names.push_back(session.GetInputNameAllocated(i, alloc).get());
    auto t = ReadTensor(dir + "/test_data_set_0/input_" + std::to_string(i) + ".pb");
    ASSERT_EQ(t.data_type(), onnx::TensorProto::FLOAT);
    buffers.push_back(FloatData(t));
    std::vector<int64_t> shape(t.dims().begin(), t.dims().end());
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, buffers.back().data(), buffers.back().size(),
                                                     shape.data(), shape.size()));
  }
  std::string output_name = session.GetOutputNameAllocated(0, alloc).get();
  std::vector<const char*> in_names;
  for (auto& n : input_names) in_names.push_back(n.c_str());
  const char* out_names[] = {output_name.c_str()};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(), out_names, 1);

  auto expected_tensor = ReadTensor(dir + "/test_data_set_0/output_0.pb");
  auto expected = FloatData(expected_tensor);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  ASSERT_EQ(info.GetShape(), std::vector<int64_t>(expected_tensor.dims().begin(), expected_tensor.dims().end()));
  const float* got = outputs[0].GetTensorData<float>();
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], 1e-5f * (1.0f + std::fabs(expected[i]))) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LibOnnxTestData, NodeTest,
                         ::testing::Values("test_add", "test_relu", "test_matmul_2d", "test_softmax_axis_1",
                                           "test_conv_with_strides_padding"));

}  // namespace
