#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "tunnel/child_process.h"

namespace qorv::tunnel {
namespace {

Error SystemError(const char* what, int err) { return Error("system_error", std::string(what) + ": " + std::strerror(err)); }

void IgnoreSigpipe() {
  // A core that dies while we write its config must give EPIPE, not end the
  // GUI process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The core's config says almost everything; of our environment it gets only
// what decides which servers its TLS trusts (the system's store and a test
// network's extra CA, as our own client trusts them) and the sanitizers'
// settings, so a checked build's child reports the way its parent does.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"QORVS_CORE_EXTRA_CA_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR", "TZ", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~LinuxChild() override {
    CloseInput();
    if (out_ >= 0) ::close(out_);
    std::lock_guard lock(mu_);
    if (!reaped_) {
      // Never leave a zombie: the owner stops the child before this point,
      // so this only guards a path that skipped Wait.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  Result<void> WriteInput(std::string_view bytes) override {
    while (!bytes.empty()) {
      int fd;
      {
        std::lock_guard lock(inMu_);
        fd = in_;
      }
      if (fd < 0) return Fail("input_closed", "input closed");
      pollfd p{fd, POLLOUT, 0};
      // Short polls so a CloseInput from another thread is seen promptly.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::lock_guard lock(inMu_);
      if (in_ < 0) return Fail("input_closed", "input closed");
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(SystemError("write", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void CloseInput() override {
    std::lock_guard lock(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  long ReadOutput(char* buffer, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(out_, buffer, n);
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? -1 : static_cast<long>(got);
    }
  }

  Result<void> Wait() override {
    siginfo_t info{};
    // Wait without reaping, so Kill can never hit a reused process id.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return std::unexpected(SystemError("wait", errno));
    }
    int status = 0;
    {
      std::lock_guard lock(mu_);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return Fail("exit_status", "exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Fail("exit_signal", "killed by signal " + std::to_string(WTERMSIG(status)));
    return Fail("exit_status", "ended");
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  std::mutex inMu_;
  int in_;  // guarded by inMu_
  int out_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  IgnoreSigpipe();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(SystemError("pipe", err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 clears close-on-exec there; every other descriptor of
  // ours stays close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The core runs as root: no descriptor of ours beyond its three may reach
  // it, also none that a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<std::string> envStore = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(SystemError("start", rc));
  }
  // The config write polls, so a full pipe never blocks the answer timer.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  return std::make_unique<LinuxChild>(pid, in[1], out[0]);
}

namespace {

// No less trusted than the running program: owned by root, by us, or by the
// owner of our own executable, and writable by its owner alone.
bool Trusted(const struct stat& st, uid_t selfOwner) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != selfOwner) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// dir/qorvs-core when it and dir are trusted; a link is not followed.
std::optional<std::string> TrustedCore(const std::filesystem::path& dir, uid_t selfOwner) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Trusted(st, selfOwner)) return std::nullopt;
  const std::filesystem::path file = dir / kCoreExecutableName;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st, selfOwner)) return std::nullopt;
  if ((st.st_mode & S_IXUSR) == 0) return std::nullopt;
  return file.string();
}

}  // namespace

const char* const kCoreExecutableName = "qorvs-core";

Result<std::string> CoreExecutable() {
  auto self = SelfExecutable();
  if (!self) return self;
  struct stat st;
  if (::stat(self->c_str(), &st) != 0) return self;
  const std::filesystem::path dir = std::filesystem::path(*self).parent_path();
  // An installation keeps both programs in one folder.
  if (auto core = TrustedCore(dir, st.st_uid)) return *core;
  // A build tree keeps the core in src/core of the build folder, the one
  // with CMakeCache.txt, a few levels above any program it builds.
  std::filesystem::path up = dir;
  for (int level = 0; level < 3 && up != up.root_path(); ++level) {
    up = up.parent_path();
    struct stat cache;
    if (::lstat((up / "CMakeCache.txt").c_str(), &cache) == 0 && S_ISREG(cache.st_mode)) {
      if (auto core = TrustedCore(up / "src" / "core", st.st_uid)) return *core;
      break;
    }
  }
  return self;
}

Result<std::string> SelfExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(SystemError("own path", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace qorv::tunnel
