// A local stand-in for the service's probe endpoints, its speed-test
// endpoint and a "blocked site", served over HTTPS on 127.0.0.1 with a fresh
// self-signed certificate (for 127.0.0.1 and localhost).
//
// Paths (the last segment picks a behaviour, so one server shows them all):
//   POST /probe/ok?download_bytes=N    the endpoint as it should be
//   POST /probe/wrong-digest           announces a digest of other bytes
//   POST /probe/upper-digest           the right digest in upper case
//   POST /probe/gzip                   adds "Content-Encoding: gzip"
//   POST /probe/bad-echo               echoes a different nonce
//   POST /probe/short                  closes after half of the body
//   POST /probe/long                   announces and sends N + 1 bytes
//   POST /probe/busy                   429;  /probe/down: 503
//   POST /probe/slow                   waits 5 s (or until stopped) first
//   GET  /speed?bytes=N                N bytes, 200
//   GET  /blocked/N                    N bytes of a page, 200; /blocked/redirect: 301
//   anything else                      404 (an origin that answers)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qorv::probe_double {

class Server {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port) and writes the
  // certificate in PEM form to certPath. Check Ok() afterwards.
  Server(std::uint16_t port, const std::string& certPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ok() const { return listenFd_ >= 0; }
  const std::string& Error() const { return error_; }
  std::uint16_t Port() const { return port_; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far on a path that starts with prefix.
  int Count(const std::string& prefix) const;
  void Stop();

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(int fd);

  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::string> served_;   // guarded by mu_
  std::list<std::thread> workers_;  // guarded by mu_
  std::list<int> open_;             // guarded by mu_
  std::thread acceptor_;
};

}  // namespace qorv::probe_double
