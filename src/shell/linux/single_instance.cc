/*
 * Lets one process per id and runtime folder run, and hands the arguments of later starts to it.
 * An exclusive flock decides who is first; the winner binds a Unix socket beside the lock file and
 * serves it on a Holder thread, while a loser connects through Forward. The message is a JSON
 * array of strings, ended by the sender shutting down its write side and answered with "ok\n".
 * Both sides check the peer's uid before they exchange data. The kernel drops the lock when its
 * descriptor closes, so a crash leaves no stale lock.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/json.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;

// A longer message is dropped without an answer, which the sender sees as a failure.
constexpr std::size_t kMaxMessage = 64 * 1024;

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved but not copied,
// so two objects do not close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno, so it has to be called before anything else can overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The folder must be ours and closed to everyone else: the lock and the
// socket are only as private as the folder they sit in.
Result<std::string> SafeDir(std::string dir) {
  // Only an empty dir is chosen here. A folder given by the caller skips the choice but still
  // meets the checks at the end.
  if (dir.empty()) {
    // Root's lock lives in a folder under /run that only root can make, unless
    // its runtime folder is root's own and closed to others; a caller's
    // XDG_RUNTIME_DIR kept by sudo is the user's, and a shared temporary
    // folder could be taken first by anyone.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // lstat does not follow a symbolic link, so a link fails the directory test. The mask 077
    // covers group and others: 0700 passes, 0750 does not.
    struct stat own{};
    const bool xdgOurs = xdg && *xdg == '/' && ::lstat(xdg, &own) == 0 && S_ISDIR(own.st_mode) &&
                         own.st_uid == ::geteuid() && (own.st_mode & 077) == 0;
    if (::geteuid() == 0 && !xdgOurs) {
      dir = "/run/qorvsvpn";
    } else if (xdg && *xdg == '/') {
      dir = xdg;
    } else {
      return Fail(codes::kInstanceLockFailed, "no private runtime folder (XDG_RUNTIME_DIR is not set)");
    }
  }
  // An existing folder is accepted for now, whoever owns it; the checks after this decide. Only
  // the last path component is created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(codes::kInstanceLockFailed, Errno("mkdir"));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(codes::kInstanceLockFailed, Errno("stat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(codes::kInstanceLockFailed, "runtime folder " + dir + " is not private to this user");
  }
  return dir;
}

// The credentials come from the kernel, not from the peer's message, so the other side cannot
// simply claim a uid.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads until the peer closes its side, at most `limit` bytes, for at most
// `timeout`. False on time-out, error or an over-long message.
bool ReadAll(int fd, std::string& out, std::chrono::milliseconds timeout, std::size_t limit) {
  // One deadline covers the whole message, so a peer sending a byte at a time cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file is the only end mark, so the sender must shut down its write side or the read
    // times out.
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone away would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too: sun_path has 108 bytes on Linux, so 107 characters is the
  // longest path.
  if (path.size() >= sizeof addr.sun_path) return Fail(codes::kInstanceLockFailed, "socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class Holder final : public SingleInstance {
 public:
  Holder(Fd lock, Fd listener, std::string socketPath, ArgsHandler onArgs)
      : lock_(std::move(lock)), listener_(std::move(listener)), socketPath_(std::move(socketPath)),
        onArgs_(std::move(onArgs)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wakeRead_ = Fd(p[0]);
      wakeWrite_ = Fd(p[1]);
    }
    // Started last, because serve uses the listener, the handler and the wake pipe at once.
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes the thread, waits for it, then removes the socket file. The lock is released only
  // afterwards, when the members are destroyed, so the unlink cannot hit the socket of a new
  // holder.
  ~Holder() override {
    if (wakeWrite_.get() >= 0) {
      const char c = 'x';
      (void)!::write(wakeWrite_.get(), &c, 1);
    }
    thread_.join();
    ::unlink(socketPath_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the listener, so a shutdown goes ahead of waiting
      // connections.
      if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      // One connection at a time, each bounded in time and size, so a stuck
      // client cannot hold the lock's owner for long.
      if (!PeerIsUs(conn.get())) continue;
      std::string message;
      if (!ReadAll(conn.get(), message, 2s, kMaxMessage)) continue;
      auto parsed = json::Parse(message);
      if (!parsed || !parsed->IsArray()) continue;
      std::vector<std::string> args;
      bool ok = true;
      for (const auto& v : parsed->AsArray()) {
        if (!v.IsString()) ok = false;
        else args.push_back(v.AsString());
      }
      if (!ok) continue;
      WriteAll(conn.get(), "ok\n");
      // Runs on this thread. The connection closes only after the handler returns, and Forward
      // reads up to that close for at most 3 s, so the handler has to return quickly.
      if (onArgs_) onArgs_(args);
    }
  }

  // lock_ comes first so that it is destroyed last, after the listener is closed.
  Fd lock_, listener_;
  std::string socketPath_;
  ArgsHandler onArgs_;
  Fd wakeRead_, wakeWrite_;
  std::thread thread_;
};

Result<void> Forward(const std::string& socketPath, const std::vector<std::string>& args) {
  auto addr = Address(socketPath);
  if (!addr) return std::unexpected(addr.error());
  json::Value list = json::Value::MakeArray();
  for (const auto& a : args) list.Push(json::Value(a));
  const std::string message = list.Dump();
  // The holder may have taken the lock a moment ago and not be listening
  // yet: retry for a short while.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Only a failed connect is retried, every 50 ms with a new socket. Once connected, any failure
  // is final, so the arguments are not sent twice.
  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return Fail(codes::kInstanceUnreachable, Errno("socket"));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!PeerIsUs(s.get())) return Fail(codes::kInstanceUnreachable, "the lock's holder is another user");
      std::string answer;
      if (!WriteAll(s.get(), message) || ::shutdown(s.get(), SHUT_WR) != 0 ||
          !ReadAll(s.get(), answer, 3s, 16) || answer != "ok\n") {
        return Fail(codes::kInstanceUnreachable, "the running instance did not take the arguments");
      }
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) return Fail(codes::kInstanceUnreachable, Errno("connect"));
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

// Gives a Holder when this process is first, a null pointer when a running one took the arguments,
// and an error otherwise. The caller must keep the Holder for as long as it wants the lock.
Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                const std::vector<std::string>& args,
                                                                ArgsHandler onArgs, std::string runtimeDir) {
  auto dir = SafeDir(std::move(runtimeDir));
  if (!dir) return std::unexpected(dir.error());
  const std::string lockPath = *dir + "/" + id + ".lock";
  const std::string socketPath = *dir + "/" + id + ".sock";

  // The lock file is left in place for good: if it were deleted, two processes could each lock a
  // different file under the same name. O_NOFOLLOW refuses a symbolic link there.
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Fail(codes::kInstanceLockFailed, Errno("open lock"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(codes::kInstanceLockFailed, Errno("flock"));
    if (auto r = Forward(socketPath, args); !r) return std::unexpected(r.error());
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so a socket file left here belongs to a process that died.
  ::unlink(socketPath.c_str());
  auto addr = Address(socketPath);
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Fail(codes::kInstanceLockFailed, Errno("socket"));
  // bind fails on an existing path, hence the unlink before it. The mode is set before listen, so
  // no connection is accepted under a wider one.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    return Fail(codes::kInstanceLockFailed, Errno("listen"));
  }
  // The Holder takes over the lock here. On the error returns above, the local Fd closes it and
  // frees the lock.
  return std::unique_ptr<SingleInstance>(
      std::make_unique<Holder>(std::move(lock), std::move(listener), socketPath, std::move(onArgs)));
}

}  // namespace qorv::shell
