// The geo data files the proxy core's routing rules refer to: whether they
// are installed, their download (over https only, each file checked against
// its published SHA-256 digest before it replaces the installed one),
// progress, cancellation and removal.
//
// The files live in a folder of their own under the data folder. The program
// runs as root on Linux, so the folder is checked like every other one it
// writes in (fs::MakePrivateDir) and files are opened without following
// links. A download writes each file to "<name>.part" beside it and renames
// it over the installed file only after its digest matched: a failed,
// cancelled or interrupted download leaves installed files as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/transport.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/token.h"
#include "geodata/download.h"

namespace qorv::geodata {

// A published collection of these rule files: its latest release's download folder.
inline constexpr std::string_view kDefaultBaseUrl =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/";
// A file counts as installed only when larger than this.
inline constexpr std::uint64_t kMinInstalledBytes = 1u << 20;
// A runaway answer is cut here.
inline constexpr std::uint64_t kMaxFileBytes = 256u << 20;
// At most this many https-to-https redirects per request (release downloads
// are served from another host).
inline constexpr int kMaxRedirects = 5;
// Progress reaches the View no more often than this while data flows.
inline constexpr std::chrono::milliseconds kProgressEvery{200};

// The View's record of the geo data.
struct State {
  bool installed = false;
  std::int64_t bytes = 0;
  std::string updatedAt;  // RFC 3339 UTC without fractions; only when installed
  bool running = false;
  double progress = 0;
  std::string error;
};

struct Options {
  fs::Path dir;                     // the install folder
  std::string baseUrl;              // empty: kDefaultBaseUrl; must be https and end in "/"
  std::shared_ptr<api::HttpTransport> transport;
  std::string caFile;               // extra trusted certificates (tests, a private mirror)
  const Clock* clock = nullptr;     // null: the system clock; paces progress reports
  std::function<void()> onChange;   // after every change of the state, outside the lock
  std::chrono::milliseconds requestTimeout{10 * 60 * 1000};
  std::chrono::milliseconds dialTimeout{30'000};
  // Digest files are small; more than this is not a digest file.
  std::size_t maxDigestBytes = 4096;
};

class Manager {
 public:
  explicit Manager(Options options);

  State GetState() const;
  // The folder to hand to the core when the files are installed, else "".
  std::string InstalledDir() const;

  // Downloads and installs both files. While one download runs, another
  // returns at once without error and leaves it be. A failure is returned
  // and kept in the state until the next download or removal; a cancelled
  // download (Cancel, or the token's own cancellation) returns "cancelled"
  // and shows no error, while a token that ran out of time is a failure.
  Result<void> Download(const Token& token);
  // Stops the running download, if any.
  void Cancel();
  // Deletes both files; refused while a download runs.
  Result<void> Remove();

 private:
  struct Files {
    bool installed = false;
    std::int64_t bytes = 0;
    std::string updatedAt;
  };
  Files ReadFiles() const;
  // Applies an event to the running download's state; false when nothing changed.
  void Apply(const Event& e);
  void Changed() const;
  std::string BaseUrl() const;
  Result<void> Run(const Token& token);
  Result<std::string> FetchDigest(const Token& token, std::string_view name);
  Result<std::string> FetchInto(const Token& token, std::string_view name, const fs::Path& part);
  // A GET that follows https redirects; the sink sees only the final answer.
  Result<void> Get(const Token& token, const std::string& url, const api::HttpSink& sink, bool* stopped);

  const Options opts_;
  const Clock& clock_;
  mutable std::mutex mu_;
  geodata::Download download_;            // guarded by mu_
  std::unique_ptr<CancelSource> cancel_;  // guarded by mu_; the running download's
};

}  // namespace qorv::geodata
