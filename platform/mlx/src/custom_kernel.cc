// The registry of named kernel bodies and the kernel-call facade.
#include <mutex>
#include <shared_mutex>

#include "kernels.h"
#include "mlx/fast.h"

namespace mlx::core::fast {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, KernelBody> bodies;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

template <typename T>
T template_value(const KernelCall& call, const std::string& arg, const char* kind) {
  for (const auto& [name, value] : call.template_args) {
    if (name != arg) continue;
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw std::invalid_argument("[" + call.name + "] Template argument " + arg + " is not " + kind + ".");
  }
  throw std::invalid_argument("[" + call.name + "] Missing template argument " + arg + ".");
}

size_t index_of(const std::vector<std::string>& names, const std::string& name, const std::string& kernel,
                const char* what) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw std::invalid_argument("[" + kernel + "] No " + what + " named " + name + ".");
}

}  // namespace

const array& KernelCall::input(const std::string& input_name) const {
  return inputs.at(index_of(input_names, input_name, name, "input"));
}

array& KernelCall::output(const std::string& output_name) {
  return outputs.at(index_of(output_names, output_name, name, "output"));
}

int KernelCall::template_int(const std::string& arg) const { return template_value<int>(*this, arg, "an int"); }
bool KernelCall::template_bool(const std::string& arg) const { return template_value<bool>(*this, arg, "a bool"); }
Dtype KernelCall::template_dtype(const std::string& arg) const {
  return template_value<Dtype>(*this, arg, "a dtype");
}

void register_kernel(const std::string& name, KernelBody body) {
  std::unique_lock lock(registry().mu);
  registry().bodies[name] = std::move(body);
}

bool has_kernel(const std::string& name) {
  std::shared_lock lock(registry().mu);
  return registry().bodies.count(name) > 0;
}

CustomKernelFunction metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                                  const std::vector<std::string>& output_names, const std::string&, const std::string&,
                                  bool ensure_row_contiguous, bool) {
  KernelBody body;
  {
    std::shared_lock lock(registry().mu);
    auto it = registry().bodies.find(name);
    if (it == registry().bodies.end()) {
      throw std::invalid_argument("[metal_kernel] No kernel body is registered under the name \"" + name + "\".");
    }
    body = it->second;
  }
  return [name, input_names, output_names, ensure_row_contiguous, body](
             const std::vector<array>& inputs, const std::vector<Shape>& output_shapes,
             const std::vector<Dtype>& output_dtypes, std::tuple<int, int, int> grid,
             std::tuple<int, int, int> threadgroup, const std::vector<std::pair<std::string, TemplateArg>>& template_args,
             std::optional<float> init_value, bool, StreamOrDevice) {
    if (inputs.size() != input_names.size()) {
      throw std::invalid_argument("[" + name + "] Expected " + std::to_string(input_names.size()) + " inputs, got " +
                                  std::to_string(inputs.size()) + ".");
    }
    if (output_shapes.size() != output_names.size() || output_dtypes.size() != output_names.size()) {
      throw std::invalid_argument("[" + name + "] Expected " + std::to_string(output_names.size()) +
                                  " output shapes and dtypes.");
    }
    KernelCall call{name, input_names, output_names, {}, {}, grid, threadgroup, template_args, init_value};
    for (const array& a : inputs) call.inputs.push_back(ensure_row_contiguous ? contiguous(a) : a);
    for (size_t i = 0; i < output_shapes.size(); ++i) {
      call.outputs.push_back(init_value ? full(output_shapes[i], array(*init_value), output_dtypes[i])
                                        : zeros(output_shapes[i], output_dtypes[i]));
    }
    body(call);
    return call.outputs;
  };
}

}  // namespace mlx::core::fast
