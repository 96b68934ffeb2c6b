// Helpers for black-box tests of the core: the real core child, peer
// processes, and tiny loopback servers. Every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"

namespace qorv::core::testing {

std::string CoreExe();
std::uint16_t FreePort();
// A listening TCP socket on ip:port; port 0 picks one and port is set to it.
// -1 on failure.
int ListenOn(const std::string& ip, std::uint16_t& port);
// Pseudo-random bytes, the same for the same seed: a transfer must not
// compress or repeat in ways that could hide a misplaced piece.
std::string Blob(std::size_t n, std::uint64_t seed = 0);
bool WaitPort(std::uint16_t port, int ms = 3000);
bool HaveProgram(const std::string& name);  // on PATH or an absolute path

// A child process with optional pipes to its standard input and output.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool Spawn(const std::vector<std::string>& argv, bool pipes);
  bool Write(const std::string& bytes);
  void CloseInput();
  // The first line on standard output (without the line feed); "" on time-out.
  std::string ReadLine(int ms = 10000);
  // Exit code, or -1 when it did not end within ms (it is then killed).
  int Wait(int ms = 10000);
  int Pid() const { return pid_; }
  int OpenFds() const;  // descriptors the child holds

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// The core child with a config: spawned, config line written, answer read.
struct Core {
  Child child;
  std::string answer;
  bool Start(const std::string& config);
  int Stop() {
    child.CloseInput();
    return child.Wait();
  }
};

// An HTTP origin that answers every request with its own name as the body.
class Origin {
 public:
  explicit Origin(std::string name, const std::string& ip = "127.0.0.1");
  ~Origin();
  std::uint16_t Port() const { return port_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Raw TCP listener that records the bytes of each accepted connection.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  std::uint16_t Port() const { return port_; }
  // Waits until at least n bytes came on the first connection.
  std::string Wait(std::size_t n, int ms = 5000);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string data_;
  std::atomic<std::size_t> size_{0};
  mutable std::atomic<bool> busy_{false};
};

// Runs curl; gives "<status> <body>" (status 000 when nothing came back).
std::string Curl(const std::vector<std::string>& args);

// Connects to 127.0.0.1:port with a receive time-out; -1 on failure.
int Connect(std::uint16_t port, int timeoutMs = 3000);
bool SendAll(int fd, const std::string& s);
std::string RecvSome(int fd, std::size_t max = 65536);
// A SOCKS5 CONNECT without authentication to host:port; true on success.
bool SocksConnect(int fd, const std::string& host, std::uint16_t port);

// What a server sends, handed out by a stream in pieces and then the end of
// the stream. `piece(at, room)` is the size of the piece at offset `at` for a
// read into `room` bytes; it is cut to what fits and what is left.
class PiecesStream final : public Stream {
 public:
  using Piece = std::function<std::size_t(std::size_t at, std::size_t room)>;
  PiecesStream(asio::any_io_executor ex, std::string data, Piece piece)
      : ex_(std::move(ex)), data_(std::move(data)), piece_(std::move(piece)) {}
  asio::any_io_executor Executor() override { return ex_; }
  awaitable<std::size_t> ReadSome(std::span<char> buf, std::error_code& ec) override;
  awaitable<void> WriteAll(std::span<const char>, std::error_code& ec) override {
    ec = {};
    co_return;
  }
  void ShutdownWrite() override {}
  void Close() override { at_ = data_.size(); }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  Piece piece_;
  std::size_t at_ = 0;
};

}  // namespace qorv::core::testing
