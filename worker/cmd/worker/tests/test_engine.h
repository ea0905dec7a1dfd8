// What the two stand-in engines share: the socket they are told to serve on, and serving until
// the terminate signal.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>

namespace worker_test {

// The value of --host (the engine socket path); empty when absent.
inline std::string HostFlag(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--host") return argv[i + 1];
  return "";
}

// Blocks the stop signals (so sigwait receives them) unless `ignore_term`, in which case the
// terminate signal is ignored and the program serves until it is killed.
inline void PrepareSignals(bool ignore_term) {
  if (ignore_term) {
    ::signal(SIGTERM, SIG_IGN);
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Serves `services` on the Unix socket `host`, prints "<name> serving on <host>", and returns
// after a stop signal (never when the terminate signal is ignored). 1 when it cannot serve.
inline int ServeUntilStopped(const std::string& name, const std::string& host,
                             std::initializer_list<grpc::Service*> services, bool ignore_term) {
  ::unlink(host.c_str());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + host, grpc::InsecureServerCredentials());
  for (grpc::Service* s : services) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::cout << name << " serving on " << host << std::endl;
  if (ignore_term) {
    while (true) ::pause();
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig;
  sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  return 0;
}

}  // namespace worker_test
