// The engine's error and access logs.
//
// Lines are formatted on the caller's thread and handed to one writer thread
// through a bounded queue: a slow disk never stalls a relay. When the queue is
// full, lines are dropped and counted; the next written line reports how many.
//
// Line format (what the connection log reads back):
//   2024/05/01 13:04:05.123456 [Warning] message
//   2024/05/01 13:04:05.123456 from 127.0.0.1:50000 accepted tcp:example.com:443 [in-tag -> out-tag]
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace qorv::core {

enum class LogLevel : unsigned char { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3, kNone = 255 };

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the files (appending) and starts the writer. Empty paths disable
  // that log.
  Result<void> Open(const std::string& level, const std::string& errorPath, const std::string& accessPath,
                    bool dnsLog);
  void Close();

  bool Enabled(LogLevel l) const { return error_ && level_ != LogLevel::kNone && l <= level_; }
  bool AccessEnabled() const { return access_ != nullptr; }
  bool DnsEnabled() const { return dnsLog_ && Enabled(LogLevel::kDebug); }

  void Write(LogLevel l, std::string_view message);
  void Access(std::string_view source, std::string_view network, std::string_view destination,
              std::string_view inboundTag, std::string_view outboundTag, bool accepted, std::string_view reason = {});

  static std::string Stamp();

 private:
  void Push(std::FILE* f, std::string line);
  void Run();

  LogLevel level_ = LogLevel::kNone;
  bool dnsLog_ = false;
  std::FILE* error_ = nullptr;
  std::FILE* access_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::FILE*, std::string>> queue_;  // guarded by mu_
  std::size_t dropped_ = 0;                               // guarded by mu_
  bool stop_ = false;                                     // guarded by mu_
  std::thread writer_;
};

}  // namespace qorv::core
