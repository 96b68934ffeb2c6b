/*
 * Turns a download's last state and one event into its next state, and picks digests and redirect
 * targets out of text, all without I/O. Next works on a copy and returns the old state as it was
 * when the event does not fit the phase. A run passes through digest, body and install for one
 * file, then again for the second, and a failure or cancellation can end it from any of those
 * phases. FindDigest and RedirectTarget share nothing with it and answer nullopt for text they
 * cannot use.
 */
#include "geodata/download.h"

#include <algorithm>
#include <cctype>

namespace qorv::geodata {

Download Next(const Download& d, const Event& e) {
  Download n = d;
  // The file index and progress are kept, so the state still shows how far the run got.
  auto fail = [&](std::string code) {
    n.phase = Phase::kFailed;
    n.error = std::move(code);
    return n;
  };
  if (e.kind == EventKind::kStart) {
    if (d.Running()) return d;
    // A fresh value drops the file index, progress and error of an earlier run.
    return Download{Phase::kDigest, 0, 0, ""};
  }
  // A finished run keeps its outcome: a failure arriving after kSucceeded changes nothing.
  if (!d.Running()) return d;
  switch (e.kind) {
    case EventKind::kCancelled:
      n.phase = Phase::kCancelled;
      n.error.clear();
      return n;
    case EventKind::kFailed:
      return fail(e.code.empty() ? "geodata_download_failed" : e.code);
    case EventKind::kDigest:
      if (d.phase != Phase::kDigest) return d;
      n.phase = Phase::kBody;
      return n;
    case EventKind::kProgress: {
      if (d.phase != Phase::kBody) return d;
      // Clamping keeps a report inside its own file's half: 0.5 of file 1 gives (1 + 0.5) / 2 =
      // 0.75.
      const double f = std::clamp(e.fraction, 0.0, 1.0);
      // Progress never runs backwards, whatever a late report says.
      n.progress = std::max(d.progress, (d.file + f) / kFileCount);
      return n;
    }
    case EventKind::kBodyDone:
      if (d.phase != Phase::kBody) return d;
      if (!e.matches) return fail("geodata_checksum_mismatch");
      n.phase = Phase::kInstall;
      return n;
    case EventKind::kInstalled:
      if (d.phase != Phase::kInstall) return d;
      // Set outright, since a body sent without a length brings no progress reports; installing
      // file 0 gives 0.5.
      n.progress = static_cast<double>(d.file + 1) / kFileCount;
      if (d.file + 1 >= kFileCount) {
        n.phase = Phase::kSucceeded;
        return n;
      }
      n.file = d.file + 1;
      n.phase = Phase::kDigest;
      return n;
    case EventKind::kStart:
      break;
  }
  return d;
}

std::optional<std::string> FindDigest(std::string_view text) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    const bool boundedLeft = i == 0 || !word(text[i - 1]);
    const bool boundedRight = j == text.size() || !word(text[j]);
    // The whole run is measured first, so 65 digits do not pass as their first 64.
    if (j - i == 64 && boundedLeft && boundedRight) {
      std::string out(text.substr(i, 64));
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }
    // A run glued to other word characters is part of a longer word; skip it whole.
    while (j < text.size() && word(text[j])) ++j;
    i = j;
  }
  return std::nullopt;
}

namespace {

// The prefix must be in lower case already; only `s` is lowered.
bool StartsWithCaseless(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RedirectTarget(std::string_view from, std::string_view location) {
  // Spaces, controls and anything outside ASCII have no place in a Location.
  for (char c : location) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  if (location.empty() || !StartsWithCaseless(from, "https://")) return std::nullopt;
  if (StartsWithCaseless(location, "https://")) {
    // Eight characters are the scheme alone, with no host behind it.
    if (location.size() == 8) return std::nullopt;
    return "https://" + std::string(location.substr(8));
  }
  if (location.starts_with("//")) return location.size() > 2 ? "https:" + std::string(location) : std::optional<std::string>();
  // Any other scheme (http: among them) is refused.
  const std::size_t colon = location.find(':');
  const std::size_t slash = location.find('/');
  // A colon after the first slash belongs to the path, so "a/b:c" stays relative.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  const std::size_t hostEnd = from.find('/', 8);
  const std::string_view origin = from.substr(0, hostEnd);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  // Relative to the folder of the current address, query dropped.
  std::string_view path = hostEnd == std::string_view::npos ? "/" : from.substr(hostEnd);
  path = path.substr(0, path.find_first_of("?#"));
  // Keeps the last slash: "/a/b.dat" becomes "/a/", and "v1/c" then leads to "/a/v1/c".
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(location);
}

}  // namespace qorv::geodata
