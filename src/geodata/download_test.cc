/*
 * Runs the transition function and the two text helpers over tables of inputs and expected
 * results. Rows are independent: a transition row holds a complete starting state, one event and
 * the complete state wanted, so no row relies on an earlier one. The checks are EXPECTs that print
 * the row's name or input, so one bad row is identified and the rest still run. No network, file
 * or clock takes part.
 */
#include "geodata/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorv::geodata {
namespace {

using K = EventKind;
using P = Phase;

// The defaults let a row give just what Next reads for its kind: the fraction for progress, the
// match for a finished body, the code for a failure.
Event Ev(K kind, double fraction = 0, bool matches = false, std::string code = "") {
  return Event{kind, fraction, matches, std::move(code)};
}

TEST(GeoDownloadSteps, TransitionTable) {
  const Download idle{};
  const Download digest0{P::kDigest, 0, 0, ""};
  // The states are written by hand, not reached through events. A progress other than zero, like
  // this 0.1, lets a row tell a kept value from a reset one.
  const Download body0{P::kBody, 0, 0.1, ""};
  const Download install0{P::kInstall, 0, 0.5, ""};
  const Download body1{P::kBody, 1, 0.7, ""};
  const Download install1{P::kInstall, 1, 0.9, ""};
  // File 1, progress 0.7 and an error are all set, so the restart row shows that a start resets
  // the three of them.
  const Download failed{P::kFailed, 1, 0.7, "geodata_checksum_mismatch"};
  struct Case {
    const char* name;
    Download from;
    Event event;
    Download want;
  } cases[] = {
      {"start from idle", idle, Ev(K::kStart), {P::kDigest, 0, 0, ""}},
      {"start after a failure clears the error", failed, Ev(K::kStart), {P::kDigest, 0, 0, ""}},
      {"a second start leaves the running one be", body1, Ev(K::kStart), body1},
      {"digest arrived", digest0, Ev(K::kDigest), {P::kBody, 0, 0, ""}},
      {"half of the first file", body0, Ev(K::kProgress, 0.5), {P::kBody, 0, 0.25, ""}},
      {"half of the second file", body1, Ev(K::kProgress, 0.5), {P::kBody, 1, 0.75, ""}},
      {"a late, smaller report never runs back", body1, Ev(K::kProgress, 0.1), body1},
      {"a report past the end is capped", body0, Ev(K::kProgress, 7.0), {P::kBody, 0, 0.5, ""}},
      {"progress outside the body phase is ignored", digest0, Ev(K::kProgress, 0.9), digest0},
      {"body matches its digest", body0, Ev(K::kBodyDone, 0, true), {P::kInstall, 0, 0.1, ""}},
      {"body differs from its digest", body0, Ev(K::kBodyDone, 0, false),
       {P::kFailed, 0, 0.1, "geodata_checksum_mismatch"}},
      {"first file installed: on to the second", install0, Ev(K::kInstalled), {P::kDigest, 1, 0.5, ""}},
      {"second file installed: done", install1, Ev(K::kInstalled), {P::kSucceeded, 1, 1.0, ""}},
      {"a failure keeps its code", body1, Ev(K::kFailed, 0, false, "geodata_install_failed"),
       {P::kFailed, 1, 0.7, "geodata_install_failed"}},
      {"a failure without a code is a download failure", digest0, Ev(K::kFailed),
       {P::kFailed, 0, 0, "geodata_download_failed"}},
      {"cancel shows no error", body1, Ev(K::kCancelled), {P::kCancelled, 1, 0.7, ""}},
      {"cancel when nothing runs changes nothing", failed, Ev(K::kCancelled), failed},
      {"a failure after the end changes nothing", Download{P::kSucceeded, 1, 1, ""}, Ev(K::kFailed),
       Download{P::kSucceeded, 1, 1, ""}},
      {"install out of turn is ignored", body0, Ev(K::kInstalled), body0},
  };
  // All four fields are compared, so a row for an ignored event also catches a change in a field
  // the event has no business with.
  for (const Case& c : cases) {
    const Download got = Next(c.from, c.event);
    EXPECT_EQ(got.phase, c.want.phase) << c.name;
    EXPECT_EQ(got.file, c.want.file) << c.name;
    // Compared with a few rounding steps of tolerance, since the shares come out of a
    // floating-point division.
    EXPECT_DOUBLE_EQ(got.progress, c.want.progress) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

TEST(GeoDownloadSteps, DigestText) {
  const std::string d(64, 'a');
  // Sixteen digits four times over make 64 and cover all the hexadecimal letters, so the lowering
  // of A to F is tested in full.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {d + "  geoip.dat\n", d},
      {"SHA256 (geoip.dat) = " + upper + "\n", lower},
      {d + "0  geoip.dat\n", std::nullopt},               // 65 digits: not a 64-digit word
      {d.substr(1) + "  geoip.dat\n", std::nullopt},      // 63 digits
      {"x" + d + " geoip.dat", std::nullopt},              // glued to a word
      {d + "_", std::nullopt},                             // underscore is a word character
      {"bad" + d + "0 then " + lower, lower},             // the first word that fits
      {"", std::nullopt},
      {"<html>not found</html>", std::nullopt},
      {"(" + d + ")", d},
  };
  for (const Case& c : cases) EXPECT_EQ(FindDigest(c.text), c.want) << c.text;
}

TEST(GeoDownloadSteps, RedirectsStayOnHttps) {
  // The address has a folder, a file name and a query. The relative row must lose both "geoip.dat"
  // and "?x=1" before "v1/geoip.dat" is added, while the "/o/r" row keeps just the host.
  const std::string from = "https://github.com/o/r/releases/latest/download/geoip.dat?x=1";
  struct Case {
    std::string location;
    std::optional<std::string> want;
  } cases[] = {
      {"https://objects.example.net/a/b?sig=1", "https://objects.example.net/a/b?sig=1"},
      {"HTTPS://objects.example.net/a", "https://objects.example.net/a"},
      {"//cdn.example.net/f", "https://cdn.example.net/f"},
      {"/o/r/releases/download/v1/geoip.dat", "https://github.com/o/r/releases/download/v1/geoip.dat"},
      {"v1/geoip.dat", "https://github.com/o/r/releases/latest/download/v1/geoip.dat"},
      {"http://objects.example.net/a", std::nullopt},
      {"HTTP://objects.example.net/a", std::nullopt},
      {"ftp://objects.example.net/a", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"https://a.example/\r\nSet-Cookie: x", std::nullopt},
  };
  // The same starting address serves all rows, so a nullopt here is due to the location alone.
  for (const Case& c : cases) EXPECT_EQ(RedirectTarget(from, c.location), c.want) << c.location;
  // The location would be accepted from an https address; the refusal comes from the scheme of
  // `from`.
  EXPECT_EQ(RedirectTarget("http://plain.example/f", "https://x.example/f"), std::nullopt)
      << "nothing leads on from an address that was not https";
}

}  // namespace
}  // namespace qorv::geodata
