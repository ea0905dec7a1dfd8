// Device and stream labels, per thread.
#include "mlx/device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mlx::core {
namespace {

bool gpu_from_environment() {
  const char* v = std::getenv("ZELKOR_MLX_NO_GPU");
  return !(v && *v && std::strcmp(v, "0") != 0);
}

std::atomic<bool>& gpu_available() {
  static std::atomic<bool> available{gpu_from_environment()};
  return available;
}

// Stream 0 is the CPU's default stream, 1 the GPU's; new streams count up from 2.
std::atomic<int> next_stream{2};

Device initial_device() { return gpu_available().load() ? Device(Device::gpu) : Device(Device::cpu); }

struct ThreadDefaults {
  Device device = initial_device();
  Stream stream = default_stream(device);
};

ThreadDefaults& thread_defaults() {
  thread_local ThreadDefaults d;
  return d;
}

void check_device(const Device& d) {
  if (!is_available(d)) {
    throw std::invalid_argument(d.type == Device::gpu ? "[device] GPU device is not available."
                                                      : "[device] Device is not available.");
  }
}

}  // namespace

bool is_available(const Device& d) {
  if (d.type == Device::cpu) return d.index == 0;
  return d.index == 0 && gpu_available().load();
}

void set_gpu_available(bool available) { gpu_available().store(available); }

const Device& default_device() { return thread_defaults().device; }

void set_default_device(const Device& d) {
  check_device(d);
  ThreadDefaults& t = thread_defaults();
  t.device = d;
  t.stream = default_stream(d);
}

Stream default_stream(Device d) { return Stream(d.type == Device::cpu ? 0 : 1, d); }

Stream get_default_stream() { return thread_defaults().stream; }

void set_default_stream(Stream s) {
  ThreadDefaults& t = thread_defaults();
  t.device = s.device;
  t.stream = s;
}

Stream new_stream(Device d) {
  check_device(d);
  return Stream(next_stream.fetch_add(1), d);
}

ThreadLocalStream new_thread_local_stream(Device d) { return ThreadLocalStream{new_stream(d)}; }

Stream stream_from_thread_local_stream(const ThreadLocalStream& s) { return s.stream; }

StreamContext::StreamContext(Stream s) : saved_device_(default_device()), saved_stream_(get_default_stream()) {
  set_default_stream(s);
}

StreamContext::StreamContext(Device d) : saved_device_(default_device()), saved_stream_(get_default_stream()) {
  set_default_device(d);
}

StreamContext::~StreamContext() {
  ThreadDefaults& t = thread_defaults();
  t.device = saved_device_;
  t.stream = saved_stream_;
}

namespace gpu {
bool is_available() { return mlx::core::is_available(Device(Device::gpu)); }
void new_stream(Stream s) {
  if (s.device.type != Device::gpu) throw std::invalid_argument("[gpu::new_stream] The stream is not on the GPU.");
  check_device(s.device);
}
}  // namespace gpu

void synchronize() {}
void synchronize(Stream) {}

std::ostream& operator<<(std::ostream& os, const Device& d) {
  return os << "Device(" << (d.type == Device::cpu ? "cpu" : "gpu") << ", " << d.index << ")";
}

std::ostream& operator<<(std::ostream& os, const Stream& s) {
  return os << "Stream(" << s.device << ", " << s.index << ")";
}

}  // namespace mlx::core
