// Pieces shared by the log's sources and its tests; not part of the surface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog::internal {

// The leading "YYYY/MM/DD HH:MM:SS.fffffffff " of a line.
struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;         // the fraction padded to nine digits
  std::string_view rest;  // the text after the stamp and its blank
};

bool MatchStamp(std::string_view line, Stamp& out);
// Seconds since 1970-01-01 00:00 of the stamp's calendar; false for a date or
// time that does not exist.
bool LocalSeconds(const Stamp& st, std::int64_t& out);

// Converts local readings through a zone, remembering the last minute's
// offset: a parse of a large file would otherwise ask the C library's zone
// code once per line.
class ZoneCache {
 public:
  explicit ZoneCache(const Zone& zone) : zone_(zone) {}
  bool FromLocal(std::int64_t localSeconds, std::int64_t& utcSeconds);

 private:
  Zone zone_;
  bool valid_ = false;
  bool ok_ = false;
  std::int64_t minute_ = 0;
  std::int64_t delta_ = 0;
};

bool StampTime(const Stamp& st, ZoneCache& zone, WallTime& out);

std::string ToLower(std::string_view s);
bool IsBlank(std::string_view s);

}  // namespace qorv::tunnellog::internal
