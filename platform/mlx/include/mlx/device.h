// Devices and streams. There is one CPU here and all work runs on it at once (evaluation is
// eager), so a device or a stream is only a label: code written for a GPU keeps its structure,
// and its choice of device and stream is remembered and can be read back. The default device
// and the default stream are per thread; StreamContext sets them for a scope and restores them.
//
// The layer reports a GPU device as available, because the inference code takes its
// GPU paths (named kernels, GPU streams) by default. set_gpu_available(false), or the
// environment variable ZELKOR_MLX_NO_GPU=1 at start-up, makes it report none, so the CPU
// fallbacks of that code can be tested too.
#pragma once

#include <ostream>

namespace mlx::core {

struct Device {
  enum class DeviceType { cpu, gpu };
  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;

  constexpr Device(DeviceType t, int i = 0) : type(t), index(i) {}
  DeviceType type;
  int index;
  bool operator==(const Device& o) const { return type == o.type && index == o.index; }
  bool operator!=(const Device& o) const { return !(*this == o); }
};

// Whether the device is reported as available: the CPU always is, GPU 0 unless switched off.
bool is_available(const Device& d);
// The switch described above (process-wide).
void set_gpu_available(bool available);

// This thread's default device: the GPU while one is reported, else the CPU.
const Device& default_device();
void set_default_device(const Device& d);

struct Stream {
  int index;
  Device device;
  Stream(int i, Device d) : index(i), device(d) {}
  bool operator==(const Stream& o) const { return index == o.index; }
  bool operator!=(const Stream& o) const { return index != o.index; }
};

// The default stream of a device (the same for every thread), or this thread's current default
// stream (set by set_default_stream or StreamContext; initially the default stream of the
// thread's default device).
Stream default_stream(Device d);
Stream get_default_stream();
// Makes `s` this thread's default stream and its device the default device.
void set_default_stream(Stream s);
// A fresh stream label on `d`. Cheap; never throws for the CPU or a reported GPU, throws
// std::invalid_argument for a GPU that is not reported.
Stream new_stream(Device d);

// A stream made for use by whichever thread runs the work (MLX's thread-local streams). Here it
// wraps an ordinary stream label.
struct ThreadLocalStream {
  Stream stream;
};
ThreadLocalStream new_thread_local_stream(Device d);
Stream stream_from_thread_local_stream(const ThreadLocalStream& s);

// Sets this thread's default stream (and device) for the life of the object and restores the
// previous ones when it ends.
class StreamContext {
 public:
  explicit StreamContext(Stream s);
  explicit StreamContext(Device d);
  ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

 private:
  Device saved_device_;
  Stream saved_stream_;
};

// Eager evaluation finishes all work before an operation returns: these return at once.
void synchronize();
void synchronize(Stream s);

namespace gpu {
// Whether a GPU is reported (see above).
bool is_available();
// Prepares a stream made on the GPU for use. Streams are labels here, so this only checks that
// the stream is on a reported GPU (std::invalid_argument otherwise).
void new_stream(Stream s);
}  // namespace gpu

std::ostream& operator<<(std::ostream& os, const Device& d);
std::ostream& operator<<(std::ostream& os, const Stream& s);

}  // namespace mlx::core
