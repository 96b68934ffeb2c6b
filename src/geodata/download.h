// The course of one geo data download as a pure transition function, and
// the pure text work around it: reading a published digest and following a
// redirect. The manager (manager.h) does the network and file work and feeds
// what happened back in as events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv::geodata {

// The files, in the order they are fetched.
inline constexpr std::string_view kFiles[] = {"geoip.dat", "geosite.dat"};
inline constexpr int kFileCount = 2;

enum class Phase {
  kIdle,         // nothing running
  kDigest,       // fetching the published digest of file `file`
  kBody,         // fetching file `file` into its temporary file
  kInstall,      // the file matched its digest: renaming it into place
  kSucceeded,    // both files installed
  kFailed,       // ended with `error`
  kCancelled,    // the user stopped it; no error is shown
};

struct Download {
  Phase phase = Phase::kIdle;
  int file = 0;           // index into kFiles
  double progress = 0;    // share of the whole download, 0 to 1
  std::string error;      // a geodata_* code when kFailed

  bool Running() const { return phase == Phase::kDigest || phase == Phase::kBody || phase == Phase::kInstall; }
};

enum class EventKind {
  kStart,        // a download begins (ignored while one runs)
  kDigest,       // the digest of the current file arrived
  kProgress,     // `fraction` of the current file's body arrived
  kBodyDone,     // the body is on disk; `matches` tells whether its digest is the published one
  kInstalled,    // the current file was renamed into place
  kFailed,       // a step failed with `code`
  kCancelled,    // the user cancelled
};

struct Event {
  EventKind kind;
  double fraction = 0;
  bool matches = false;
  std::string code;
};

// The state after the event. Events that do not fit the phase (a late
// progress report, a second start) leave the state as it is.
Download Next(const Download& d, const Event& e);

// The first run of exactly 64 hexadecimal digits standing as a word of its
// own, in lower case; nullopt when there is none. Reads the text as given
// (the caller caps its length).
std::optional<std::string> FindDigest(std::string_view text);

// Where a redirect from `from` to `location` leads, as an absolute address;
// nullopt unless it is https (a downgrade to http, or any other scheme, is
// refused). `location` may be absolute, scheme-relative ("//host/p"),
// absolute-path ("/p") or relative ("p", "../p" is taken as it stands).
std::optional<std::string> RedirectTarget(std::string_view from, std::string_view location);

}  // namespace qorv::geodata
