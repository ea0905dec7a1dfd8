// A small program that drives the Core ML layer in its own process, so tests can watch what the
// fault switches (read once at process start) do to compiling, loading and predicting, including
// calls that never return.
//
//   coreml_probe PACKAGE STEP...
// Steps: "compile" (the package), "load" (the compiled folder, or the package when nothing was
// compiled), "load-async:MS" (waits at most MS for the completion handler), "predict" (zero
// inputs of the described shapes). Each step prints "<step> ok elapsed_ms=N" or
// "<step> error code=C <description>" on standard output.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/coreml/model.h"

using namespace zelkor::coreml;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: coreml_probe PACKAGE STEP...\n");
    return 2;
  }
  std::string path = argv[1];
  ModelRef model;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("started\n");
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const auto t0 = std::chrono::steady_clock::now();
    ErrorRef error;
    bool ok = false;
    if (step == "compile") {
      std::string compiled = Model::CompileModel(path, &error);
      if ((ok = !compiled.empty())) path = compiled;
    } else if (step == "load") {
      ok = (model = Model::Load(path, &error)) != nullptr;
    } else if (step.rfind("load-async:", 0) == 0) {
      auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
      auto done = std::make_shared<bool>(false);
      auto result = std::make_shared<std::pair<ModelRef, ErrorRef>>();
      Model::LoadContents(path, ModelConfiguration{}, [state, done, result](ModelRef m, ErrorRef e) {
        std::lock_guard<std::mutex> lock(state->first);
        *result = {std::move(m), std::move(e)};
        *done = true;
        state->second.notify_all();
      });
      std::unique_lock<std::mutex> lock(state->first);
      if (!state->second.wait_for(lock, std::chrono::milliseconds(std::stoi(step.substr(11))), [&] { return *done; })) {
        std::printf("%s gave-up\n", step.c_str());
        continue;
      }
      model = result->first;
      error = result->second;
      ok = model != nullptr;
    } else if (step == "predict" && model) {
      std::map<std::string, FeatureValueRef> values;
      for (const auto& [name, d] : model->model_description().input_descriptions_by_name) {
        values[name] = FeatureValue::WithMultiArray(
            MultiArray::Make(d.multi_array_constraint.shape, d.multi_array_constraint.data_type, nullptr));
      }
      auto input = DictionaryFeatureProvider::Make(values, &error);
      ok = model->Predict(*input, &error) != nullptr;
    } else {
      std::printf("%s unknown\n", step.c_str());
      return 2;
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (ok) {
      std::printf("%s ok elapsed_ms=%lld\n", step.c_str(), ms);
    } else {
      std::printf("%s error code=%lld %s\n", step.c_str(), static_cast<long long>(error ? error->code : -1),
                  error ? error->Description().c_str() : "?");
    }
  }
  std::printf("done\n");
  return 0;
}
