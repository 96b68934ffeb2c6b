// The text-level pieces of an HTTP exchange that a platform backend drives
// through a system library (WinHTTP) rather than libcurl: splitting a URL
// into what a connection needs, the request's header block, the answer's
// raw header text, the numbers of the library's failures, and PEM bundles.
// Portable on purpose, so that the parts a mistake would hide in are
// checked on every build, not only on a Windows machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/transport.h"
#include "base/error.h"

namespace qorv::api::wire {

struct UrlParts {
  bool secure = false;  // https
  std::string host;     // lower-case; an IPv6 literal without its brackets
  int port = 0;         // the scheme's default when the URL names none
  std::string target;   // path and query as sent on the request line ("/" at least)
};

// Only absolute http and https URLs; user information, an empty host, a
// port outside 1-65535 and control characters or spaces are refused with
// "invalid_url". A fragment is dropped (it never goes on the wire).
Result<UrlParts> SplitUrl(std::string_view url);

// "Name: value\r\n" lines for the request. A name that is not a token, or a
// name or value with CR, LF or NUL, is refused ("invalid_header"): such a
// value would let a caller's text add headers or a second request.
Result<std::string> HeaderBlock(const Headers& headers);

struct RawHead {
  int status = 0;
  Headers headers;
};

// The raw header text of an answer as the library hands it over (status
// line, header lines, CRLF or LF ends). When it holds several blocks (an
// interim 1xx answer, a proxy's CONNECT answer) the last one counts.
// Folded continuation lines join the header before them. Code
// "invalid_response" when no status line is found.
Result<RawHead> ParseRawHeaders(std::string_view text);

// The announced body length, when there is exactly one valid Content-Length
// (several equal values count as one).
std::optional<std::uint64_t> ContentLength(const Headers& headers);

// What a failure of the system HTTP library means to us.
enum class FailureKind { kResolve, kTimeout, kTls, kConnect, kCancelled, kProtocol, kOther };

struct LibraryError {
  std::uint32_t number;
  const char* name;
  FailureKind kind;
};

// The known WinHTTP error numbers (12001-12190); unknown numbers are kOther.
const std::vector<LibraryError>& WinHttpErrors();
FailureKind KindOfWinHttpError(std::uint32_t number);
// "ERROR_WINHTTP_TIMEOUT (12002)", or "error 5" for a number not in the table.
std::string WinHttpErrorText(std::uint32_t number);

// The transport code of transport.h for a kind.
std::string_view TransportCodeOf(FailureKind kind);

// The DER bytes of every CERTIFICATE block of a PEM text, in order. Other
// block types are skipped; a CERTIFICATE block that is not closed or not
// valid base64 is an error ("invalid_pem"), as is a text without any
// certificate, so a broken trust file is never taken for an empty one.
Result<std::vector<std::string>> SplitPem(std::string_view text);

}  // namespace qorv::api::wire
