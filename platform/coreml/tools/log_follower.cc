// zelkor_coreml_log: follows the Core ML layer's event log, standing in for the platform's log
// streaming tool.
//
//   zelkor_coreml_log stream [--level L] [--style compact] [--timeout SECONDS] [--predicate P]
//
// Prints a "Timestamp ..." header and a "Filtering the log data ..." line, then every entry
// written from now on by a process that P names with "processIdentifier == PID" (all entries
// when P names none), until SECONDS have passed (exit 0) or a signal ends it. Usage errors exit
// with 64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/coreml/event_log.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "stream") {
    std::fprintf(stderr, "usage: zelkor_coreml_log stream [--level L] [--style S] [--timeout SECONDS] [--predicate P]\n");
    return 64;
  }
  long long timeout_s = 0;
  std::string predicate;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc || (arg != "--level" && arg != "--style" && arg != "--timeout" && arg != "--predicate")) {
      std::fprintf(stderr, "zelkor_coreml_log: bad argument %s\n", arg.c_str());
      return 64;
    }
    const std::string value = argv[++i];
    if (arg == "--timeout") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) return 64;
      timeout_s = std::stoll(value);
    } else if (arg == "--predicate") {
      predicate = value;
    }
  }
  std::set<std::string> pids;
  const std::regex pid_re("processIdentifier == ([0-9]+)");
  for (auto it = std::sregex_iterator(predicate.begin(), predicate.end(), pid_re); it != std::sregex_iterator(); ++it) {
    pids.insert((*it)[1]);
  }
  std::string path;
  try {
    path = zelkor::coreml::EventLogPath();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelkor_coreml_log: %s\n", e.what());
    return 1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("zelkor_coreml_log: open");
    return 1;
  }
  off_t offset = ::lseek(fd, 0, SEEK_END);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Timestamp               Ty Process[PID:TID]\n");
  std::printf("Filtering the log data using \"%s\"\n", predicate.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::string pending;
  char buffer[65536];
  while (timeout_s == 0 || std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size < offset) offset = 0;  // the log was emptied
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    offset += n;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = pending.substr(start, end - start);
      const size_t t1 = line.find('\t');
      const size_t t3 = line.find('\t', line.find('\t', t1 + 1) + 1);
      if (t1 == std::string::npos || t3 == std::string::npos) continue;
      if (pids.empty() || pids.count(line.substr(0, t1))) std::printf("%s\n", line.c_str() + t3 + 1);
    }
    pending.erase(0, start);
  }
  return 0;
}
