// zelkor_coreml_sample: reports the threads of a process, standing in for the platform's stack
// sampling tool.
//
//   zelkor_coreml_sample PID SECONDS INTERVAL_MS [-file PATH]
//
// Looks at the process's threads every INTERVAL_MS for SECONDS (at least once) and writes a
// report: a header, "Call graph:", and per thread how often it was seen, its name, its
// scheduler state and its wait channel, from /proc. Exits 1 when the process does not exist.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Thread {
  std::string name, state, wchan;
  int samples = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 6 && std::string(argv[4]) == "-file")) {
    std::fprintf(stderr, "usage: zelkor_coreml_sample PID SECONDS INTERVAL_MS [-file PATH]\n");
    return 64;
  }
  const std::string pid = argv[1];
  const long seconds = std::strtol(argv[2], nullptr, 10);
  const long interval = std::max(1L, std::strtol(argv[3], nullptr, 10));
  if (argc == 6 && std::string(argv[5]) != "/dev/stdout" && std::freopen(argv[5], "w", stdout) == nullptr) {
    std::perror("zelkor_coreml_sample");
    return 1;
  }
  const std::string dir = "/proc/" + pid;
  const std::string comm = ReadLine(dir + "/comm");
  if (comm.empty()) {
    std::fprintf(stderr, "zelkor_coreml_sample: no process %s\n", pid.c_str());
    return 1;
  }
  std::map<long, Thread> threads;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    if (DIR* tasks = ::opendir((dir + "/task").c_str())) {
      while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/task/" + e->d_name;
        const std::string stat = ReadLine(task + "/stat");
        const size_t close = stat.rfind(')');
        Thread& t = threads[std::strtol(e->d_name, nullptr, 10)];
        t.name = ReadLine(task + "/comm");
        t.state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        t.wchan = ReadLine(task + "/wchan");
        if (t.wchan.empty() || t.wchan == "0") t.wchan = "-";
        ++t.samples;
      }
      ::closedir(tasks);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  } while (std::chrono::steady_clock::now() < end);
  std::printf("Analysis of sampling %s (pid %s) every %ld milliseconds\n", comm.c_str(), pid.c_str(), interval);
  std::printf("Process:         %s [%s]\n\n", comm.c_str(), pid.c_str());
  std::printf("Call graph:\n");
  for (const auto& [tid, t] : threads) {
    std::printf("    %d Thread_%ld: %s  state=%s wchan=%s\n", t.samples, tid, t.name.c_str(), t.state.c_str(), t.wchan.c_str());
  }
  std::printf("\nTotal number in stack (recursive counted multiple, when >=5):\n");
  return 0;
}
