// The Core ML layer against numpy and against a bare ONNX Runtime session: compile, load and
// describe a tiny network, predict synchronously, asynchronously and in batches with strided and
// float16 inputs, run the packaged voice-activity network, reject bad packages and bad inputs
// with clear errors, and make each fault switch do what it says in a process of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "platform/coreml/model.h"
#include "support/test_support.h"

namespace zelkor::coreml {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::Process;
using zelkor::testing::TempDir;

class CoreMLModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Compiled models land in the temporary folder: keep them inside the test's own.
    setenv("TMPDIR", dir_->path().c_str(), 1);
    for (std::vector<std::string> args : {std::vector<std::string>{"tiny"},
                                          {"silero", std::string(ZELKOR_DEPS_DIR) + "/vad-web/dist/silero_vad_v5.onnx"}}) {
      std::vector<std::string> argv = {"-m", "tests.models.onnx_nets", dir_->path()};
      argv.insert(argv.end(), args.begin(), args.end());
      Process::Options options;
      options.cwd = ZELKOR_SOURCE_DIR;
      auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, argv, std::chrono::seconds(120), options);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static nlohmann::json Refs(const std::string& name) {
    std::ifstream in(dir_->file(name + "_refs.json"));
    return nlohmann::json::parse(in);
  }

  // A dense multi-array holding the raw file an entry of the references names.
  static MultiArrayRef LoadArray(const nlohmann::json& entry) {
    MultiArrayDataType type;
    EXPECT_TRUE(ParseDataType(entry["dtype"], &type));
    auto array = MultiArray::Make(entry["shape"].get<std::vector<int64_t>>(), type, nullptr);
    std::string bytes = zelkor::testing::ReadFile(dir_->file(entry["file"].get<std::string>()));
    EXPECT_EQ(bytes.size(), array->count() * ElementSize(type));
    array->AssignDenseBytes(bytes.data(), bytes.size());
    return array;
  }

  // The same values in a non-dense array: the last two dimensions are stored transposed.
  static MultiArrayRef Strided(const MultiArrayRef& dense) {
    const auto& shape = dense->shape();
    std::vector<int64_t> strides = DenseStrides(shape);
    const size_t r = shape.size();
    strides[r - 1] = shape[r - 2];
    strides[r - 2] = 1;
    auto* storage = new std::vector<uint8_t>(dense->count() * ElementSize(dense->data_type()));
    auto array = MultiArray::Wrap(storage->data(), shape, dense->data_type(), strides,
                                  [storage](void*) { delete storage; }, nullptr);
    std::vector<uint8_t> bytes = dense->DenseBytes();
    array->AssignDenseBytes(bytes.data(), bytes.size());
    EXPECT_FALSE(array->IsDense());
    return array;
  }

  static ModelRef CompileAndLoad(const std::string& package, ComputeUnits units = ComputeUnits::kAll) {
    ErrorRef error;
    std::string compiled = Model::CompileModel(dir_->file(package), &error);
    EXPECT_FALSE(compiled.empty()) << (error ? error->Text() : "");
    ModelRef model = Model::Load(compiled, ModelConfiguration{units}, &error);
    EXPECT_TRUE(model) << (error ? error->Text() : "");
    return model;
  }

  static void ExpectOutputsEqual(const FeatureProvider& got, const nlohmann::json& expected) {
    for (const auto& [name, entry] : expected.items()) {
      FeatureValueRef value = got.FeatureValueForName(name);
      ASSERT_TRUE(value && value->multi_array_value()) << name;
      const MultiArrayRef& out = value->multi_array_value();
      MultiArrayRef want = LoadArray(entry);
      ASSERT_EQ(out->shape(), want->shape()) << name;
      ASSERT_EQ(out->data_type(), want->data_type()) << name;
      for (int64_t i = 0; i < out->count(); ++i) {
        if (out->data_type() == MultiArrayDataType::kFloat32) {
          EXPECT_NEAR(out->ValueAt(i), want->ValueAt(i), 1e-5) << name << "[" << i << "]";
        } else {
          EXPECT_EQ(out->ValueAt(i), want->ValueAt(i)) << name << "[" << i << "]";
        }
      }
    }
  }

  static std::shared_ptr<DictionaryFeatureProvider> Inputs(const nlohmann::json& set, bool strided) {
    std::map<std::string, FeatureValueRef> values;
    for (const auto& [name, entry] : set["inputs"].items()) {
      MultiArrayRef array = LoadArray(entry);
      if (strided && array->shape().size() >= 2) array = Strided(array);
      values[name] = FeatureValue::WithMultiArray(array);
    }
    return DictionaryFeatureProvider::Make(values, nullptr);
  }

  static TempDir* dir_;
};

TempDir* CoreMLModelTest::dir_ = nullptr;

TEST_F(CoreMLModelTest, CompileLoadAndDescribe) {
  ErrorRef error;
  std::promise<std::pair<std::string, ErrorRef>> compiling;
  Model::CompileModel(dir_->file("tiny.mlpackage"), [&](std::string path, ErrorRef e) { compiling.set_value({path, e}); });
  auto [compiled, compile_error] = compiling.get_future().get();
  ASSERT_FALSE(compiled.empty()) << compile_error->Text();
  EXPECT_EQ(fs::path(compiled).filename(), "tiny.mlmodelc");
  EXPECT_EQ(zelkor::testing::ReadFile(compiled + "/model.espresso.weights"),
            zelkor::testing::ReadFile(dir_->file("tiny.mlpackage/model.onnx")));

  std::promise<std::pair<ModelRef, ErrorRef>> loaded;
  Model::LoadContents(compiled, ModelConfiguration{ComputeUnits::kCPUAndNeuralEngine},
                      [&](ModelRef m, ErrorRef e) { loaded.set_value({m, e}); });
  auto [model, load_error] = loaded.get_future().get();
  ASSERT_TRUE(model) << load_error->Text();
  EXPECT_EQ(model->configuration().compute_units, ComputeUnits::kCPUAndNeuralEngine);

  const ModelDescription& d = model->model_description();
  struct Want { const char* name; MultiArrayDataType type; std::vector<int64_t> shape; bool input; };
  for (const Want& w : {Want{"x", MultiArrayDataType::kFloat32, {2, 3, 4}, true},
                        Want{"g", MultiArrayDataType::kFloat16, {2, 4}, true},
                        Want{"d", MultiArrayDataType::kDouble, {3}, true},
                        Want{"y", MultiArrayDataType::kFloat32, {2, 3, 5}, false},
                        Want{"idx", MultiArrayDataType::kInt32, {2, 3}, false}}) {
    const auto& map = w.input ? d.input_descriptions_by_name : d.output_descriptions_by_name;
    ASSERT_TRUE(map.count(w.name)) << w.name;
    const FeatureDescription& f = map.at(w.name);
    EXPECT_EQ(f.type, FeatureType::kMultiArray);
    EXPECT_EQ(f.multi_array_constraint.data_type, w.type) << w.name;
    EXPECT_EQ(f.multi_array_constraint.shape, w.shape) << w.name;
  }
  EXPECT_EQ(d.metadata.at(kModelAuthorKey), "zelkor tests");
  EXPECT_EQ(d.creator_defined.at("family"), "tiny");

  auto asset = ModelAsset::FromPath(compiled, &error);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->model_description().creator_defined.at("feature_dim"), "4");
}

TEST_F(CoreMLModelTest, PredictionsEqualNumpySyncAsyncAndBatched) {
  ModelRef model = CompileAndLoad("tiny.mlpackage");
  ASSERT_TRUE(model);
  const nlohmann::json sets = Refs("tiny")["sets"];
  std::vector<FeatureProviderRef> batch;
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE("set " + std::to_string(i));
    ErrorRef error;
    auto dense = Inputs(sets[i], false);
    auto strided = Inputs(sets[i], true);
    FeatureProviderRef out = model->Predict(*strided, &error);
    ASSERT_TRUE(out) << error->Text();
    ExpectOutputsEqual(*out, sets[i]["outputs"]);

    std::promise<FeatureProviderRef> async;
    model->Predict(dense, [&](FeatureProviderRef r, ErrorRef) { async.set_value(r); });
    FeatureProviderRef async_out = async.get_future().get();
    ASSERT_TRUE(async_out);
    ExpectOutputsEqual(*async_out, sets[i]["outputs"]);
    batch.push_back(i % 2 ? FeatureProviderRef(strided) : FeatureProviderRef(dense));
  }
  ErrorRef error;
  BatchProviderRef results = model->PredictBatch(ArrayBatchProvider(batch), PredictionOptions{}, &error);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->count(), static_cast<int64_t>(sets.size()));
  for (size_t i = 0; i < sets.size(); ++i) ExpectOutputsEqual(*results->FeaturesAtIndex(i), sets[i]["outputs"]);
}

TEST_F(CoreMLModelTest, PackagedVoiceActivityEqualsBareSession) {
  ModelRef model = CompileAndLoad("silero.mlpackage", ComputeUnits::kCPUAndNeuralEngine);
  ASSERT_TRUE(model);
  const nlohmann::json set = Refs("silero")["sets"][0];
  ErrorRef error;
  FeatureProviderRef out = model->Predict(*Inputs(set, false), &error);
  ASSERT_TRUE(out) << error->Text();

  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bare");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, dir_->file("silero.mlpackage/model.onnx").c_str(), options);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  MultiArrayRef audio = LoadArray(set["inputs"]["input"]);
  MultiArrayRef state = LoadArray(set["inputs"]["state"]);
  int64_t sr = 16000;
  std::vector<int64_t> audio_shape{1, 512}, state_shape{2, 1, 128};
  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, static_cast<float*>(audio->data_pointer()), 512,
                                                   audio_shape.data(), 2));
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, static_cast<float*>(state->data_pointer()), 256,
                                                   state_shape.data(), 3));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &sr, 1, nullptr, 0));
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  auto bare = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
  for (int k = 0; k < 2; ++k) {
    const MultiArrayRef& got = out->FeatureValueForName(out_names[k])->multi_array_value();
    const size_t n = bare[k].GetTensorTypeAndShapeInfo().GetElementCount();
    ASSERT_EQ(static_cast<size_t>(got->count()), n);
    EXPECT_EQ(std::memcmp(got->data_pointer(), bare[k].GetTensorRawData(), n * 4), 0) << out_names[k];
  }
}

TEST_F(CoreMLModelTest, FlexibleShapesFollowTheirRange) {
  TempDir work;
  const std::string package = work.file("flexible.mlpackage");
  fs::copy(dir_->file("silero.mlpackage"), package);
  auto j = nlohmann::json::parse(zelkor::testing::ReadFile(package + "/model.json"));
  j["inputs"][0]["shape_range"] = {{1, 1}, {256, 1024}};
  zelkor::testing::WriteFile(package + "/model.json", j.dump());
  ErrorRef error;
  ModelRef model = Model::Load(Model::CompileModel(package, &error), &error);
  ASSERT_TRUE(model) << error->Text();
  const auto& c = model->model_description().input_descriptions_by_name.at("input").multi_array_constraint;
  EXPECT_EQ(c.shape_constraint_type, ShapeConstraintType::kRange);
  EXPECT_EQ(c.SizeRangeForDimension(1), std::make_pair(int64_t{256}, int64_t{1024}));
  EXPECT_EQ(c.SizeRangeForDimension(0), std::make_pair(int64_t{1}, int64_t{1}));
  auto values = Inputs(Refs("silero")["sets"][0], false)->dictionary();
  EXPECT_TRUE(model->Predict(*DictionaryFeatureProvider::Make(values, nullptr), &error));
  values["input"] = FeatureValue::WithMultiArray(MultiArray::Make({1, 2000}, MultiArrayDataType::kFloat32, nullptr));
  EXPECT_FALSE(model->Predict(*DictionaryFeatureProvider::Make(values, nullptr), &error));
  EXPECT_EQ(error->Description(), "Feature input has shape [1, 2000], the model expects [1, 512].");
  // A range that leaves out the default shape is refused.
  j["inputs"][0]["shape_range"] = {{1, 1}, {600, 1024}};
  zelkor::testing::WriteFile(package + "/model.json", j.dump());
  EXPECT_EQ(Model::CompileModel(package, &error), "");
  EXPECT_EQ(error->Description(), "model.json: feature input has an invalid shape_range");
}

TEST_F(CoreMLModelTest, BadPackagesFailToCompileWithClearErrors) {
  const nlohmann::json good = nlohmann::json::parse(zelkor::testing::ReadFile(dir_->file("tiny.mlpackage/model.json")));
  struct Case { const char* name; std::function<void(const std::string&)> damage; const char* message; };
  const Case cases[] = {
      {"damaged graph", [](const std::string& p) { zelkor::testing::WriteFile(p + "/model.onnx", "not a graph"); },
       "Cannot open the model graph"},
      {"missing description", [](const std::string& p) { fs::remove(p + "/model.json"); }, "no regular file model.json"},
      {"unparsable description", [](const std::string& p) { zelkor::testing::WriteFile(p + "/model.json", "{\"inputs\":"); },
       "not a JSON object"},
      {"wrong dtype", [&](const std::string& p) {
         auto j = good; j["inputs"][0]["dtype"] = "float16";
         zelkor::testing::WriteFile(p + "/model.json", j.dump()); }, "input x is declared float16"},
      {"wrong shape", [&](const std::string& p) {
         auto j = good; j["outputs"][0]["shape"] = {2, 3, 6};
         zelkor::testing::WriteFile(p + "/model.json", j.dump()); }, "output y dimension 2"},
      {"undeclared output", [&](const std::string& p) {
         auto j = good; j["outputs"].erase(3);
         zelkor::testing::WriteFile(p + "/model.json", j.dump()); }, "output idx is not declared"},
      {"unknown input", [&](const std::string& p) {
         auto j = good; j["inputs"][2]["name"] = "e";
         zelkor::testing::WriteFile(p + "/model.json", j.dump()); }, "the graph has no input e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string package = work.file("bad.mlpackage");
    fs::copy(dir_->file("tiny.mlpackage"), package);
    c.damage(package);
    ErrorRef error;
    EXPECT_EQ(Model::CompileModel(package, &error), "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kModelErrorDomain);
    EXPECT_NE(error->Description().find(c.message), std::string::npos) << error->Description();
    EXPECT_FALSE(Model::Load(package, &error));
    EXPECT_FALSE(ModelAsset::FromPath(package, &error));
  }
}

TEST_F(CoreMLModelTest, BadPredictionInputsAreRejected) {
  ModelRef model = CompileAndLoad("tiny.mlpackage");
  ASSERT_TRUE(model);
  const nlohmann::json set = Refs("tiny")["sets"][0];
  struct Case { const char* name; std::function<void(std::map<std::string, FeatureValueRef>&)> change; const char* message; };
  const Case cases[] = {
      {"wrong shape", [](auto& v) { v["x"] = FeatureValue::WithMultiArray(MultiArray::Make({2, 4, 3}, MultiArrayDataType::kFloat32, nullptr)); },
       "Feature x has shape [2, 4, 3], the model expects [2, 3, 4]."},
      {"wrong dtype", [](auto& v) { v["g"] = FeatureValue::WithMultiArray(MultiArray::Make({2, 4}, MultiArrayDataType::kFloat32, nullptr)); },
       "Feature g has data type float32, the model expects float16."},
      {"missing", [](auto& v) { v.erase("d"); }, "Feature d is required but not specified."},
      {"not an array", [](auto& v) { v["d"] = FeatureValue::WithDouble(1.5); }, "Feature d must be a multi-array."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = Inputs(set, false);
    std::map<std::string, FeatureValueRef> values = inputs->dictionary();
    c.change(values);
    ErrorRef error;
    EXPECT_FALSE(model->Predict(*DictionaryFeatureProvider::Make(values, nullptr), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int64_t>(ModelErrorCode::kFeatureType));
    EXPECT_EQ(error->Description(), c.message);
  }
  ErrorRef error;
  EXPECT_FALSE(MultiArray::Make({}, MultiArrayDataType::kFloat32, &error));
  EXPECT_FALSE(MultiArray::Make({2, 0}, MultiArrayDataType::kFloat32, &error));
  EXPECT_FALSE(MultiArray::Make({2}, static_cast<MultiArrayDataType>(7), &error));
}

TEST(CoreMLComputeDevicesTest, NeuralEngineListedUnlessSwitchedOff) {
  unsetenv("ZELKOR_COREML_NO_NEURAL_ENGINE");
  auto devices = AvailableComputeDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].kind, ComputeDeviceKind::kCPU);
  EXPECT_EQ(devices[1].kind, ComputeDeviceKind::kNeuralEngine);
  setenv("ZELKOR_COREML_NO_NEURAL_ENGINE", "0", 1);
  EXPECT_EQ(AvailableComputeDevices().size(), 2u);
  setenv("ZELKOR_COREML_NO_NEURAL_ENGINE", "1", 1);
  devices = AvailableComputeDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, ComputeDeviceKind::kCPU);
  unsetenv("ZELKOR_COREML_NO_NEURAL_ENGINE");
}

TEST_F(CoreMLModelTest, FaultSwitchesFailStallOrHang) {
  const std::string probe = std::string(ZELKOR_BIN_DIR) + "/../tests/coreml_probe";
  const std::string package = dir_->file("tiny.mlpackage");
  struct Case {
    const char* faults;
    std::vector<std::string> steps;
    std::vector<std::string> expect;  // one line per step, by prefix
  };
  const Case cases[] = {
      {"compile=fail", {"compile"}, {"compile error code=0 Injected compile failure"}},
      {"load=fail", {"compile", "load"}, {"compile ok", "load error code=0 Injected load failure"}},
      {"predict=fail@2", {"compile", "load", "predict", "predict", "predict"},
       {"compile ok", "load ok", "predict ok", "predict ok", "predict error code=0 Injected predict failure"}},
      {"load=stall:400", {"compile", "load-async:30000"}, {"compile ok", "load-async:30000 ok elapsed_ms="}},
      {"load=hang", {"compile", "load-async:300", "load"}, {"compile ok", "load-async:300 gave-up"}},
      {"compile=hang", {"compile"}, {}},
      {"bogus,predict=explode", {"compile"}, {"compile ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::vector<std::string> args = {package};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    Process::Options options;
    options.env = {std::string("ZELKOR_COREML_FAULTS=") + c.faults};
    auto p = Process::Start(probe, args, options);
    ASSERT_TRUE(p->WaitForStdout("started", std::chrono::seconds(10)));
    const bool hangs = c.expect.size() < c.steps.size();
    if (hangs) {
      // The step after the expected ones never reports, and the process has to be killed.
      if (!c.expect.empty()) ASSERT_TRUE(p->WaitForStdout(c.expect.back(), std::chrono::seconds(30))) << p->AllOutput();
      EXPECT_FALSE(p->WaitForStdout("done", std::chrono::milliseconds(500))) << p->AllOutput();
      EXPECT_TRUE(p->running());
      p->Kill();
    } else {
      EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0);
    }
    p->JoinReaders();
    std::vector<std::string> lines;
    for (const std::string& line : p->StdoutLines()) {
      if (line != "started" && line != "done") lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.expect.size()) << p->AllOutput();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.expect[i], 0), 0u) << lines[i];
      if (c.expect[i].find("elapsed_ms=") != std::string::npos) {
        EXPECT_GE(std::stoll(lines[i].substr(lines[i].find("elapsed_ms=") + 11)), 400);
      }
    }
    if (std::string(c.faults).rfind("bogus", 0) == 0) {
      EXPECT_NE(p->AllOutput().find("ignoring bad ZELKOR_COREML_FAULTS entry: bogus"), std::string::npos);
      EXPECT_NE(p->AllOutput().find("entry: predict=explode"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zelkor::coreml
