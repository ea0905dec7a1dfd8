// The engine child: one generation after another, each started with its argument vector and
// environment, probed with SayHello until it answers, watched for readiness, and cleaned up
// when it ends. The child's pid is signalled only while it has not been reaped, and an engine
// left over by an earlier run is recognised by the pid file (pid, start time, executable), never
// by a pattern over command lines.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "norvik/logfilter/level.h"
#include "worker/cmd/worker/brel_readiness.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/worker.h"

extern char** environ;

namespace worker {

namespace fs = std::filesystem;

std::vector<std::string> Worker::BuildBrelArgs(const std::string& socket_path) {
  std::vector<std::string> args{"--host", socket_path, "--server", socket_path, "--databridge"};
  auto add = [&](const char* flag, const std::string& value) {
    if (!value.empty()) {
      args.push_back(flag);
      args.push_back(value);
    }
  };
  add("--appdata", config_.app_data);
  add("--appconfig", config_.app_config);
  add("--apptools", config_.app_tools);
  add("--clientdata", config_.client_data);
  args.insert(args.end(), {"--displayname", "zelkor-p-io", "--keep-search-alive", "--loglevel",
                           norvik::logfilter::NormalizeLevel(config_.log_level)});
  std::lock_guard<std::mutex> lock(brel_mu);
  args.insert(args.end(), brel_extra_args.begin(), brel_extra_args.end());
  return args;
}

// The loader's search variable on this platform.
static const char* const kLibraryPathVar = "LD_LIBRARY_PATH";

std::vector<std::string> AppendLibraryPathEnv(const std::vector<std::string>& env, const std::string& lib_dir) {
  std::vector<std::string> out;
  std::string old;
  bool had_value = false;
  std::string prefix = std::string(kLibraryPathVar) + "=";
  for (const std::string& e : env) {
    if (e.rfind(prefix, 0) == 0) {
      old = e.substr(prefix.size());
      if (!old.empty()) had_value = true;
      continue;
    }
    out.push_back(e);
  }
  if (!had_value) {
    const char* mine = std::getenv(kLibraryPathVar);
    old = mine ? mine : "";
  }
  out.push_back(old.empty() ? prefix + lib_dir : prefix + lib_dir + ":" + old);
  return out;
}

namespace {

std::string PidFilePath(const WorkerConfig& c) { return (fs::path(c.state_dir) / ("brel-" + c.worker_name + ".pid")).string(); }

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::string ProcStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

std::string ProcExe(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : p.string();
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return;
  }
  ::rename(tmp.c_str(), path.c_str());
}

bool IsMockBrel(const std::string& bin) {
  std::string name = fs::path(bin).filename().string();
  return name == "mock-brel" || name == "mock-brel.exe";
}

}  // namespace

void Worker::KillOrphanedBrel() {
  std::ifstream in(PidFilePath(config_));
  pid_t pid = 0;
  std::string start, exe;
  if (!(in >> pid >> start) || pid <= 0) {
    Logf("[WorkerWrapper] No orphaned brel processes found to kill (or pkill not available)");
    return;
  }
  std::getline(in >> std::ws, exe);
  if (ProcStartTime(pid) != start || ProcExe(pid) != exe || exe.empty()) {
    Logf("[WorkerWrapper] No orphaned brel processes found to kill (or pkill not available)");
    ::unlink(PidFilePath(config_).c_str());
    return;
  }
  Logf("[WorkerWrapper] Killing orphaned brel process %d (%s)", static_cast<int64_t>(pid), exe);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0 && ProcStartTime(pid) == start; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::unlink(PidFilePath(config_).c_str());
}

pid_t Worker::SignalBrelLocked(int sig) {
  if (brel_.pid <= 0 || brel_.reaped) return 0;
  ::kill(brel_.pid, sig);
  return brel_.pid;
}

bool Worker::BrelExists(pid_t pid) {
  std::lock_guard<std::mutex> lock(brel_mu);
  return brel_.pid == pid && pid > 0 && !brel_.reaped;
}

void Worker::SetBrelLogWriter(std::unique_ptr<norvik::logfilter::ManagedWriter> writer) {
  std::lock_guard<std::mutex> lock(brel_log_mu_);
  brel_log_writer_ = std::move(writer);
}

void Worker::CloseBrelLogWriter() {
  std::lock_guard<std::mutex> lock(brel_log_mu_);
  if (brel_log_writer_) brel_log_writer_->Close();
}

void Worker::StartEngineLoop() {
  engine_thread_ = std::thread([this] {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(brel_mu);
        if (is_shutting_down) return;
      }
      RunSingleBrelProcess();
      {
        std::lock_guard<std::mutex> lock(brel_mu);
        if (is_shutting_down) return;
      }
      Logf("[WorkerWrapper] BREL process exited, restarting in 1 second...");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

void Worker::JoinEngineLoop() {
  if (engine_thread_.joinable()) engine_thread_.join();
}

void Worker::RunSingleBrelProcess() {
  // Opening the generation.
  go::Context gen_ctx;
  go::CancelFunc gen_cancel;
  std::shared_ptr<DoneSignal> done;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    if (is_shutting_down || runtime_reload_held) return;
    ++brel_generation;
    generation = brel_generation;
    runtime_fault_pending = false;
    brel_stopping = false;
    brel_ready_until = {};
    std::tie(gen_ctx, gen_cancel) = go::WithCancel(go::Context::Background());
    brel_.cancel = gen_cancel;
    done = std::make_shared<DoneSignal>();
    brel_.done = done;
  }
  (void)generation;
  const std::string socket = brel_.internal_endpoint;
  ::unlink(socket.c_str());
  std::string bin;
  {
    std::lock_guard<std::mutex> lock(brel_mu);
    bin = config_.brel_bin_path;
  }
  std::vector<std::string> args = BuildBrelArgs(socket);
  Logf("[WorkerWrapper] Spawning single BREL process: %s %v", bin, args);

  std::function<void()> stop_monitor;
  auto end_generation = [&] {
    if (stop_monitor) stop_monitor();
    Logf("[WorkerWrapper] BREL process tree drained generation=%d", CurrentGeneration());
    ::unlink(socket.c_str());
    Logf("[WorkerWrapper] BREL subprocess %s exited; cleaned up socket", brel_.id);
    {
      std::lock_guard<std::mutex> lock(brel_mu);
      brel_.pid = 0;
      brel_.reaped = true;
      brel_.cancel = nullptr;
      done->Complete();
    }
    gen_cancel();
  };

  // Environment and working folder.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env = AppendLibraryPathEnv(env, fs::path(bin).parent_path().string());
  std::string base = config_.state_dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::current_path(ec).string();
  }
  std::string work_dir;
  if (!base.empty() && base != "/") {
    work_dir = (fs::path(base) / "brel").string();
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    ::chmod(work_dir.c_str(), 0755);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  bool to_log = false;
  {
    std::lock_guard<std::mutex> lock(brel_log_mu_);
    to_log = brel_log_writer_ != nullptr;
  }
  if (to_log && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    to_log = false;
  }
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  {
    // Held so that a shutdown or a kill sees either no child or a child it may signal.
    std::lock_guard<std::mutex> lock(brel_mu);
    rc = ::posix_spawn(&pid, bin.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      brel_.pid = pid;
      brel_.reaped = false;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    Logf("[WorkerWrapper] Failed to start BREL process: %v", go::Errorf("fork/exec %s: %s", bin, std::strerror(rc)));
    end_generation();
    return;
  }
  Logf("[WorkerWrapper] BREL process started with PID %d", static_cast<int64_t>(pid));
  WriteFileAtomic(PidFilePath(config_), std::to_string(pid) + " " + ProcStartTime(pid) + " " + ProcExe(pid) + "\n");

  // The copier of the child's output. Processes the engine starts may hold the pipe open after
  // the engine itself ended, so the wait for it is bounded.
  auto drained = std::make_shared<DoneSignal>();
  std::thread copier;
  if (to_log) {
    int fd = pipe_fds[0];
    copier = std::thread([this, fd, drained] {
      char buf[65536];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(brel_log_mu_);
        if (brel_log_writer_) brel_log_writer_->Write(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(fd);
      drained->Complete();
    });
  }

  // The waiter: learns of the end without reaping, marks the child reaped under brel_mu, then
  // reaps it, so that nobody can signal a pid the system may already have given to another.
  auto exited = std::make_shared<DoneSignal>();
  auto status = std::make_shared<int>(0);
  std::thread waiter([this, pid, exited, status] {
    siginfo_t info;
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(brel_mu);
      brel_.reaped = true;
      while (::waitpid(pid, status.get(), 0) < 0 && errno == EINTR) {
      }
    }
    exited->Complete();
  });

  // Cancelling the generation: terminate, then kill 3 s later.
  // Bound to this child's pid: a late run must not reach the next generation's engine.
  auto stop_cancel_hook = gen_ctx.AfterFunc([this, exited, pid] {
    {
      std::lock_guard<std::mutex> lock(brel_mu);
      if (brel_.pid == pid) SignalBrelLocked(SIGTERM);
    }
    if (!exited->WaitFor(std::chrono::seconds(3))) {
      std::lock_guard<std::mutex> lock(brel_mu);
      if (brel_.pid == pid) SignalBrelLocked(SIGKILL);
    }
  });

  // Start-up probe.
  go::Error last_err;
  bool passed = IsMockBrel(bin);
  if (!passed) {
    // The connection options, fault observation of this generation included, are fixed once;
    // each attempt makes its own connection.
    ReplyObserver observer = FaultObserver();
    uint64_t probe_generation = CurrentGeneration();
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (gen_ctx.IsDone()) {
        last_err = gen_ctx.Err();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (exited->done()) {
        last_err = go::New("BREL subprocess exited early");
        break;
      }
      if (go::Error err = ProbeUnixSocket(socket, std::chrono::milliseconds(100))) {
        last_err = err;
        continue;
      }
      bool head_nil = false;
      auto fresh = std::make_unique<EngineConn>(MakeChannel(UnixTarget(socket)), observer, probe_generation);
      go::Error err = ProbeBrelSayHello(this, gen_ctx, fresh.get(), "startup-check-", &head_nil);
      if (!err) {
        passed = true;
        break;
      }
      if (head_nil)
        last_err = go::New("Greeting.SayHello response or head is nil");
      else if (err.Code() != 0)
        last_err = go::Errorf("Greeting.SayHello returned non-zero code: %d, msg: %s", err.Code(), err.Text());
      else
        last_err = err;
    }
  }

  int exit_code = -1;
  go::Error wait_err;
  auto finish_wait = [&] {
    exited->Wait();
    waiter.join();
    if (copier.joinable()) {
      if (drained->WaitFor(std::chrono::seconds(3)))
        copier.join();
      else
        copier.detach();  // it ends when the last holder of the pipe closes it
    }
    stop_cancel_hook();
    if (WIFEXITED(*status)) {
      exit_code = WEXITSTATUS(*status);
      if (exit_code != 0) wait_err = go::Errorf("exit status %d", exit_code);
    } else if (WIFSIGNALED(*status)) {
      wait_err = go::Errorf("signal: %s", std::string(::strsignal(WTERMSIG(*status))));
    }
    ::unlink(PidFilePath(config_).c_str());
  };
  if (passed) {
    Logf("[WorkerWrapper] BREL process started and verified successfully via Greeting.SayHello");
    stop_monitor = StartBrelReadinessMonitor(this, gen_ctx, socket, IsMockBrel(bin));
    finish_wait();
    Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=brel pid=%d ppid=%d worker=%s phase=shutdown_complete exit_code=%d error=%v",
         config_.app_session_id, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getpid()),
         config_.worker_name, exit_code, wait_err);
  } else {
    Logf("[WorkerWrapper] BREL process failed startup check: %v. Killing process.", last_err);
    // The terminate signal, and the kill 3 s later for an engine that ignores it.
    gen_cancel();
    finish_wait();
    Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=brel pid=%d ppid=%d worker=%s phase=startup_failed exit_code=%d error=%v",
         config_.app_session_id, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getpid()),
         config_.worker_name, exit_code, last_err);
  }
  end_generation();
}

}  // namespace worker
