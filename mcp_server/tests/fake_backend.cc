// A stand-in for the engine or the scheduling center in tests: a gRPC server that answers every
// method from a script and records what each call brought. The tests build the reply bytes with
// the real schemas, so the fake can also send bytes no real server would.
//
//   mcp_fake_backend --listen ADDRESS [--script FILE] [--record FILE] [--while-exists PATH]
//
// ADDRESS is a gRPC listen address ("unix:/path", "127.0.0.1:0", "[::1]:0"); the program prints
// "listening PORT" once it serves. The script is {"calls": [[step, ...], ...]}: call i plays
// calls[i] (the last entry again once they run out). Steps, in order:
//   {"headers": true}                      send the response headers now
//   {"send": "HEX"}                        send one reply message
//   {"fill": {"prefix": "HEX", "field": N, "length": L}}
//                                          send prefix + a string field N of L bytes 'a'
//   {"sleep_ms": N}                        wait
//   {"status": CODE, "message": "TEXT"}    end the call with that status (OK when no step does)
//   {"hang": true}                         never answer again
//   {"exit": true}                         end the process at once, dropping its connections
// Each call appends one JSON line to the record file: method, authority, request (hex),
// timeout_ms (the client's deadline as the server saw it, -1 without one) and peer.
// With --while-exists the program ends once PATH is gone (its test folder was removed).
//
//   mcp_fake_backend --cut-frame SOCKET_PATH
// speaks just enough HTTP/2 itself to answer a call on a unix socket with headers and a reply
// message whose length prefix promises more bytes than follow, and then drops the connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "hex_text.h"

namespace {

using zelkor::mcp::test::Hex;
using zelkor::mcp::test::Unhex;

void Varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string BufferBytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

class Server {
 public:
  Server(const std::string& listen, nlohmann::json script, std::string record)
      : script_(std::move(script)), record_(std::move(record)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    builder.SetMaxSendMessageSize(-1);
    builder.SetMaxReceiveMessageSize(-1);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
  }

  bool ok() const { return server_ != nullptr; }
  int port() const { return port_; }

  void Serve() {
    for (int index = 0;; ++index) {
      grpc::GenericServerContext context;
      grpc::GenericServerAsyncReaderWriter stream(&context);
      int requested, read;
      service_.RequestCall(&context, &stream, queue_.get(), queue_.get(), &requested);
      if (!Await(&requested)) return;
      grpc::ByteBuffer request;
      stream.Read(&request, &read);
      std::string bytes = Await(&read) ? BufferBytes(request) : std::string();
      Record(context, bytes);
      Play(stream, StepsOf(index));
    }
  }

 private:
  const nlohmann::json& StepsOf(int index) const {
    static const nlohmann::json none = nlohmann::json::array();
    if (!script_.contains("calls") || script_["calls"].empty()) return none;
    const auto& calls = script_["calls"];
    return calls[std::min<std::size_t>(index, calls.size() - 1)];
  }

  void Record(grpc::GenericServerContext& context, const std::string& request) {
    if (record_.empty()) return;
    long long timeout = -1;
    auto deadline = context.deadline();
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
      timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now()).count();
    }
    nlohmann::json line = {{"method", context.method()}, {"authority", context.host()}, {"request", Hex(request)},
                           {"timeout_ms", timeout}, {"peer", context.peer()}};
    std::ofstream out(record_, std::ios::app);
    out << line.dump() << "\n";
  }

  void Play(grpc::GenericServerAsyncReaderWriter& stream, const nlohmann::json& steps) {
    grpc::Status status = grpc::Status::OK;
    int tag;
    for (const auto& step : steps) {
      if (step.contains("headers")) {
        stream.SendInitialMetadata(&tag);
        if (!Await(&tag)) return Finish(stream, status);
      } else if (step.contains("send") || step.contains("fill")) {
        std::string bytes;
        if (step.contains("send")) {
          bytes = Unhex(step["send"].get<std::string>());
        } else {
          const auto& f = step["fill"];
          bytes = Unhex(f["prefix"].get<std::string>());
          Varint(bytes, (f["field"].get<std::uint64_t>() << 3) | 2);
          Varint(bytes, f["length"].get<std::uint64_t>());
          bytes.append(f["length"].get<std::size_t>(), 'a');
        }
        stream.Write(Buffer(bytes), &tag);
        if (!Await(&tag)) return Finish(stream, status);
      } else if (step.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
      } else if (step.contains("status")) {
        status = grpc::Status(static_cast<grpc::StatusCode>(step["status"].get<int>()),
                              step.value("message", std::string()));
        break;
      } else if (step.contains("hang")) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      } else if (step.contains("exit")) {
        std::fflush(nullptr);
        _exit(0);
      }
    }
    Finish(stream, status);
  }

  void Finish(grpc::GenericServerAsyncReaderWriter& stream, const grpc::Status& status) {
    int tag;
    stream.Finish(status, &tag);
    Await(&tag);
  }

  // Waits for `tag`; other completions (none are outstanding) are ignored.
  bool Await(void* tag) {
    void* got;
    bool ok;
    while (queue_->Next(&got, &ok)) {
      if (got == tag) return ok;
    }
    return false;
  }

  nlohmann::json script_;
  std::string record_;
  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
};

// One frame: 3-byte length, type, flags, stream id.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0x7F));
  return f + payload;
}

bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void Put(int fd, const std::string& bytes) {
  if (write(fd, bytes.data(), bytes.size()) < 0) return;
}

// Answers the first request stream with a cut reply message and returns, which drops the
// connection.
void ServeCutFrames(int fd) {
  constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4;
  constexpr std::uint8_t kAck = 1, kEndHeaders = 4;
  char preface[24];
  if (!ReadExactly(fd, preface, sizeof(preface))) return;
  Put(fd, Frame(kSettings, 0, 0, ""));
  // HPACK without indexing: ":status: 200" is static entry 8; content-type is static name 31.
  const std::string headers = std::string("\x88\x0f\x10\x10", 4) + "application/grpc";
  // A reply message that announces 100 bytes and carries 10.
  const std::string cut = std::string("\x00\x00\x00\x00\x64", 5) + std::string(10, 'a');
  for (;;) {
    char head[9];
    if (!ReadExactly(fd, head, sizeof(head))) return;
    std::size_t length = (static_cast<unsigned char>(head[0]) << 16) | (static_cast<unsigned char>(head[1]) << 8) |
                         static_cast<unsigned char>(head[2]);
    std::string payload(length, '\0');
    if (length > 0 && !ReadExactly(fd, payload.data(), length)) return;
    std::uint8_t type = static_cast<std::uint8_t>(head[3]);
    std::uint8_t flags = static_cast<std::uint8_t>(head[4]);
    std::uint32_t stream = ((static_cast<unsigned char>(head[5]) & 0x7F) << 24) |
                           (static_cast<unsigned char>(head[6]) << 16) | (static_cast<unsigned char>(head[7]) << 8) |
                           static_cast<unsigned char>(head[8]);
    if (type == kSettings && !(flags & kAck)) Put(fd, Frame(kSettings, kAck, 0, ""));
    if (type == kHeaders) {
      Put(fd, Frame(kHeaders, kEndHeaders, stream, headers) + Frame(kData, 0, stream, cut));
      return;
    }
  }
}

int CutFrameServer(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0) {
    std::cerr << "cannot listen on " << path << "\n";
    return 1;
  }
  std::cout << "listening 0" << std::endl;
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    ServeCutFrames(connection);
    close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--cut-frame") return CutFrameServer(argv[2]);
  std::string listen, script_path, record, watched;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    else if (flag == "--script") script_path = argv[i + 1];
    else if (flag == "--record") record = argv[i + 1];
    else if (flag == "--while-exists") watched = argv[i + 1];
  }
  nlohmann::json script = nlohmann::json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    script = nlohmann::json::parse(in);
  }
  if (!watched.empty()) {
    std::thread([watched] {
      while (access(watched.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      _exit(0);
    }).detach();
  }
  Server server(listen, std::move(script), record);
  if (!server.ok()) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }
  std::cout << "listening " << server.port() << std::endl;
  server.Serve();
  return 0;
}
