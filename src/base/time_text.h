// RFC 3339 time text.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qorv {

// "2026-12-15T06:09:21Z": UTC, whole seconds (what views and requests carry).
std::string FormatUtc(WallTime t);
// "2026-12-15T09:09:21.123456789+03:00": local offset, fractional seconds with
// trailing zeros dropped ("Z" when the offset is zero). The unset time (the
// default WallTime) is written as "0001-01-01T00:00:00Z".
std::string FormatLocalNano(WallTime t);
// Accepts RFC 3339 date-time text ("T" or "t", optional fraction, "Z" or an
// offset). "0001-01-01T00:00:00Z" gives the unset time. Years outside what
// WallTime can hold (1678..2261) give "invalid_time".
Result<WallTime> ParseRfc3339(std::string_view text);
// The machine's wall-clock reading of t: broken-down local time and the
// zone's offset east of UTC in seconds (0 when the C library cannot tell).
struct LocalTime {
  std::tm tm{};
  long offset = 0;
};
LocalTime ToLocal(WallTime t);
// Unix milliseconds, as progress marks carry them.
std::int64_t UnixMillis(WallTime t);

}  // namespace qorv
