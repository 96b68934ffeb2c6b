/*
 * Starts child processes and small loopback servers for tests, and talks to them over pipes and
 * blocking sockets. Child forks a program and keeps the parent's pipe ends; Core builds on it by
 * writing one config line and reading one answer line. Origin and Recorder each run a thread that
 * waits for connections in 50 ms slices, so a destructor can set stop_, join the thread and only
 * then close the listening socket. Recorder's thread and Wait share data_ under the busy_ spin
 * flag.
 */
#include "core/test_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace qorv::core::testing {
namespace {

using Clock = std::chrono::steady_clock;

// True also when the peer hung up or the descriptor has an error, so the read that follows may
// give 0 or -1. A time-out and a failed poll both give false.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

std::string CoreExe() {
  const char* b = std::getenv("QORV_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/core/qorvs-core";
}

int ListenOn(const std::string& ip, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string Blob(std::size_t n, std::uint64_t seed) {
  std::string b(n, '\0');
  // These shifts and xors turn zero into zero for ever, so the constant is what makes the default
  // seed of 0 usable.
  std::uint64_t x = 0x9e3779b97f4a7c15ull + seed;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

// The port is bound later, often by another program, and tests run side by
// side. A port the kernel picks comes from its ephemeral range, where another
// test's pick or any outgoing connection's source port may take it first. A
// random port below that range is taken by neither; two processes choose the
// same one rarely.
std::uint16_t FreePort() {
  constexpr unsigned kLow = 20000;
  // Stays 0 when the range cannot be read, which skips the random picks below.
  unsigned high = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned first = 0, last = 0;
    if (std::fscanf(f, "%u %u", &first, &last) == 2) high = first;
    std::fclose(f);
  }
  // Bound without SO_REUSEADDR, so a port that still has connections in
  // TIME_WAIT is passed over too: a peer that does not set it could not
  // bind there.
  auto unused = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // Mixing in the process id sets tests running side by side apart even if random_device gave them
  // the same value.
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int i = 0; high > kLow + 1000 && i < 64; ++i) {
    // With an ephemeral range starting at 32768 this picks from 20000 to 32767.
    auto port = static_cast<std::uint16_t>(kLow + rng() % (high - kLow));
    if (unused(port)) return port;
  }
  // The fallback: port 0 lets the kernel choose, and the socket is closed at once so that the
  // caller's program can bind the port.
  std::uint16_t port = 0;
  int fd = ListenOn("127.0.0.1", port);
  ::close(fd);
  return port;
}

// Each probe is a real connection, closed at once. A server that takes just one, such as Recorder,
// would spend it on the probe.
bool WaitPort(std::uint16_t port, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // A refused connection fails immediately, hence the pause between tries; the last try can
    // overrun ms a little.
    int fd = Connect(port, 200);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(20000);
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  // A name with a slash is tested as a path; others are looked for in the fixed directories below,
  // without reading PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // Wait sets pid_ to -1 once the child is reaped, and kill with -1 would signal every process we
  // may signal. The waitpid here leaves no zombie behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::Spawn(const std::vector<std::string>& argv, bool pipes) {
  int inp[2] = {-1, -1}, outp[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the children. A child holding a copy of inp[1]
  // would never see its input end after CloseInput; dup2 clears the flag on the two ends it does
  // need.
  if (pipes && (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0)) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    if (pipes) {
      ::dup2(inp[0], 0);
      ::dup2(outp[1], 1);
    } else {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    // Children share the test's error output, so a sanitizer report from the
    // core lands in the test log; QORV_TEST_CHILD_STDERR sends it to a file.
    if (const char* errPath = std::getenv("QORV_TEST_CHILD_STDERR")) {
      int errFd = ::open(errPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (errFd >= 0) ::dup2(errFd, 2);
    }
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which live until exec replaces the process.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent gives up the child's ends: with outp[1] still open here, ReadLine would not see the
  // output end when the child exits.
  if (pipes) {
    ::close(inp[0]);
    ::close(outp[1]);
    in_ = inp[1];
    out_ = outp[0];
  }
  // True says only that the fork worked. A program that could not be run exits with 127, which
  // shows up in Wait.
  return true;
}

bool Child::Write(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  in_ = -1;
}

std::string Child::ReadLine(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  // One read can bring several lines, so a line left from an earlier call is returned without
  // touching the pipe.
  while (pending_.find('\n') == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // On a time-out a partial line stays in pending_ for the next call.
    if (left <= 0 || !Readable(out_, left)) return {};
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At the end of the output whatever is left is returned as the last line, even without a line
    // feed.
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = pending_.find('\n');
  std::string line = pending_.substr(0, nl);
  // From "ok\nmore" this leaves "more"; without a line feed nl is npos and everything goes.
  pending_.erase(0, nl == std::string::npos ? nl : nl + 1);
  return line;
}

int Child::Wait(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (Clock::now() < end) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG the result is 0 while the child still runs.
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is told apart as the shell does it: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

int Child::OpenFds() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // Also the answer after Wait, when pid_ is -1 and no such directory exists.
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

bool Core::Start(const std::string& config) {
  if (!child.Spawn({CoreExe(), "--qorvs-core"}, true)) return false;
  // The line feed ends the config while the pipe stays open; Stop closes it later and waits for
  // the child to exit.
  if (!child.Write(config + "\n")) return false;
  answer = child.ReadLine();
  return answer == "ok";
}

Origin::Origin(std::string name, const std::string& ip) : name_(std::move(name)) {
  // Listening starts before the thread does, so Port() is valid and clients can connect as soon as
  // the constructor returns.
  fd_ = ListenOn(ip, port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!Readable(fd_, 50)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the request head. A client silent for two seconds is
      // answered too, and connections are served one after another.
      for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos && Readable(c, 2000); ++i) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                         "\r\nConnection: close\r\n\r\n" + name_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  });
}

Origin::~Origin() {
  // The thread must be gone before fd_ is closed, or it could poll a number that has been given to
  // something else.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

Recorder::Recorder() {
  fd_ = ListenOn("127.0.0.1", port_);
  // Started in the constructor's body, when stop_ and the other members declared after thread_ are
  // already initialised.
  thread_ = std::thread([this] {
    int c = -1;
    // Only the first connection is accepted; the loop after it reads that one until it ends or
    // stop_ is set.
    while (!stop_ && c < 0) {
      if (Readable(fd_, 50)) c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    while (!stop_ && c >= 0) {
      if (!Readable(c, 50)) continue;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      // Spins until the flag was clear: an append may move the string's memory while Wait copies
      // it.
      while (busy_.exchange(true)) {
      }
      data_.append(buf, static_cast<std::size_t>(n));
      size_ = data_.size();
      busy_ = false;
    }
    if (c >= 0) ::close(c);
  });
}

Recorder::~Recorder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// On a time-out this gives what has come so far, so the result may be shorter than n; it may also
// be longer.
std::string Recorder::Wait(std::size_t n, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (size_ < n && Clock::now() < end) ::usleep(5000);
  while (busy_.exchange(true)) {
  }
  std::string copy = data_;
  busy_ = false;
  return copy;
}

std::string Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s --max-time 10 -w ' %{http_code}' -o - ";
  // Single quotes pass spaces and & through the shell unchanged; an argument must not contain a
  // single quote itself.
  for (const auto& a : args) cmd += "'" + a + "' ";
  cmd += "2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // body then " code": reorder as "code body"
  auto sp = out.rfind(' ');
  // The last space is the one written by -w, whatever the body holds: "a b 200" becomes "200 a b".
  return out.substr(sp + 1) + " " + out.substr(0, sp);
}

int Connect(std::uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 3200 ms becomes 3 s and 200000 µs. On Linux the send time-out also bounds connect, so it is
  // set first; both stay in force for SendAll and RecvSome.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a SIGPIPE
    // that ends the test.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RecvSome(int fd, std::size_t max) {
  std::string buf(max, '\0');
  ssize_t n = ::recv(fd, buf.data(), max, 0);
  // A closed connection, an error and a time-out all give an empty string.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

bool SocksConnect(int fd, const std::string& host, std::uint16_t port) {
  // The length is given because the zero byte would otherwise end the string after two bytes.
  if (!SendAll(fd, std::string("\x05\x01\x00", 3))) return false;
  std::string r;
  while (r.size() < 2) {
    auto s = RecvSome(fd, 2 - r.size());
    if (s.empty()) return false;
    r += s;
  }
  std::string req("\x05\x01\x00\x03", 4);
  // The length goes into one byte, so host can have at most 255.
  req.push_back(static_cast<char>(host.size()));
  req += host;
  // High byte first: port 443 is sent as 1 and 187.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (!SendAll(fd, req)) return false;
  r.clear();
  // Ten bytes are a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. Asking only
  // for what is missing leaves tunnelled data in the socket.
  while (r.size() < 10) {
    auto s = RecvSome(fd, 10 - r.size());
    if (s.empty()) return false;
    r += s;
  }
  return r[1] == 0;
}

awaitable<std::size_t> PiecesStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  // Close moves at_ to the end, so a closed stream reads as finished too.
  if (at_ >= data_.size()) {
    ec = asio::error::eof;
    co_return 0;
  }
  // At offset 90 of 100, a piece of 20 for a room of 64 is cut to 10. piece_ must give at least 1,
  // or the read returns 0 without an error.
  std::size_t n = std::min({piece_(at_, buf.size()), buf.size(), data_.size() - at_});
  std::memcpy(buf.data(), data_.data() + at_, n);
  at_ += n;
  ec = {};
  co_return n;
}

}  // namespace qorv::core::testing
