/*
 * Formats log lines on the calling thread and passes them through one queue to a single writer
 * thread, which does the file writes. Open chooses the level and files and starts the writer if at
 * least one file is open; Write and Access build a line and give it to Push, and Run takes whole
 * batches from the queue. The mutex covers the queue, the drop count and the stop flag, but not
 * the level or file pointers, so Open must finish before other threads log. Close lets the writer
 * empty the queue before the files are closed.
 */
#include "core/log.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qorv::core {
namespace {

// Bounds the waiting lines only; a batch Run has already taken is not counted.
constexpr std::size_t kMaxQueued = 8192;

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "Error";
    case LogLevel::kWarning: return "Warning";
    case LogLevel::kInfo: return "Info";
    case LogLevel::kDebug: return "Debug";
    default: return "None";
  }
}

// Matching is exact and lower case. Any other text, including an empty string, turns the error log
// off but leaves the access log alone.
LogLevel ParseLevel(const std::string& s) {
  if (s == "debug") return LogLevel::kDebug;
  if (s == "info") return LogLevel::kInfo;
  if (s == "warning") return LogLevel::kWarning;
  if (s == "error") return LogLevel::kError;
  return LogLevel::kNone;
}

Result<std::FILE*> OpenAppend(const std::string& path) {
  // Owner-only: the access log tells where the user went. We run as root in
  // a folder the program checked; a link planted there is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // O_NONBLOCK keeps open() from hanging on a FIFO without a reader. It is cleared once the
  // descriptor proves to be a regular file.
  if (fd < 0) return Fail(codes::kLogOpenFailed, "cannot open log file " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(codes::kLogOpenFailed, "log file " + path + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the FILE owns fd, and fclose releases both.
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return Fail(codes::kLogOpenFailed, "cannot open log file " + path);
  }
  return f;
}

// Keeps one record on one line: "a\r\nb" becomes "a  b", so text from outside can't start a forged
// or broken record.
void OneLineInto(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

}  // namespace

Logger::~Logger() { Close(); }

std::string Logger::Stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as t, so the fraction always belongs to the printed second.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us));
  return buf;
}

Result<void> Logger::Open(const std::string& level, const std::string& errorPath, const std::string& accessPath,
                          bool dnsLog) {
  level_ = ParseLevel(level);
  dnsLog_ = dnsLog;
  if (!errorPath.empty() && level_ != LogLevel::kNone) {
    auto f = OpenAppend(errorPath);
    if (!f) return std::unexpected(f.error());
    error_ = *f;
  }
  if (!accessPath.empty()) {
    auto f = OpenAppend(accessPath);
    if (!f) {
      // The error log may already be open; Close releases it, and no writer thread has started
      // yet.
      Close();
      return std::unexpected(f.error());
    }
    access_ = *f;
  }
  if (error_ || access_) writer_ = std::thread([this] { Run(); });
  return {};
}

void Logger::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Must come before fclose, as the writer still uses both files until it has written the last
  // batch.
  if (writer_.joinable()) writer_.join();
  if (error_) std::fclose(error_);
  if (access_) std::fclose(access_);
  error_ = access_ = nullptr;
}

void Logger::Write(LogLevel l, std::string_view message) {
  if (!Enabled(l)) return;
  std::string line = Stamp();
  line += " [";
  line += LevelName(l);
  line += "] ";
  OneLineInto(line, message);
  line += '\n';
  Push(error_, std::move(line));
}

void Logger::Access(std::string_view source, std::string_view network, std::string_view destination,
                    std::string_view inboundTag, std::string_view outboundTag, bool accepted, std::string_view reason) {
  if (!access_) return;
  std::string line = Stamp();
  line += " from ";
  OneLineInto(line, source);
  line += accepted ? " accepted " : " rejected ";
  OneLineInto(line, network);
  line += ':';
  OneLineInto(line, destination);
  line += " [";
  OneLineInto(line, inboundTag);
  line += " -> ";
  OneLineInto(line, outboundTag);
  line += ']';
  if (!reason.empty()) {
    line += ' ';
    OneLineInto(line, reason);
  }
  line += '\n';
  Push(access_, std::move(line));
}

void Logger::Push(std::FILE* f, std::string line) {
  {
    std::lock_guard lock(mu_);
    // Lines arriving after Close has begun are discarded, since the writer may already have taken
    // its final batch.
    if (stop_) return;
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    queue_.emplace_back(f, std::move(line));
  }
  cv_.notify_one();
}

void Logger::Run() {
  std::deque<std::pair<std::FILE*, std::string>> batch;
  for (;;) {
    std::size_t dropped = 0;
    bool stop;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Swapping with an empty deque holds the lock only briefly, so callers of Push don't wait
      // for the disk.
      batch.swap(queue_);
      dropped = dropped_;
      dropped_ = 0;
      // Read under the same lock as the swap: once stop is seen, Push adds nothing more, so this
      // batch is the last.
      stop = stop_;
    }
    // The count was reset above, so without an error log the dropped lines go unreported.
    if (dropped && error_) {
      std::string l = Stamp() + " [Warning] log writer fell behind, " + std::to_string(dropped) + " lines dropped\n";
      std::fwrite(l.data(), 1, l.size(), error_);
    }
    for (auto& [f, line] : batch) std::fwrite(line.data(), 1, line.size(), f);
    batch.clear();
    if (error_) std::fflush(error_);
    if (access_) std::fflush(access_);
    if (stop) return;
  }
}

}  // namespace qorv::core
