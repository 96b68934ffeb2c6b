/*
 * Turns HTTP text into checked values and back without doing any I/O: URLs into connection parts,
 * header lists into request text, raw response text into a status and headers, and PEM text into
 * binary certificates. It also maps WinHTTP error numbers to a failure kind and printable text,
 * and failure kinds to the transport codes reported further up. The parsers work on views of the
 * caller's text and copy only what they return. Malformed input generally comes back as a failed
 * Result with a reason, and no state is kept between calls apart from one constant error table.
 */
#include "api/http_wire.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"

namespace qorv::api::wire {
namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale and bytes above 0x7f pass
// through unchanged.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerChar);
  return out;
}

bool EqualCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns a view into the same text, so the caller's buffer must outlive it. A carriage return is
// dropped only at the end, not at the front.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The five-character cap keeps the number well within int. from_chars accepts a minus sign, which
// the lower bound then rejects, and it must consume the whole text, so "80a" fails while "00080"
// gives 80.
std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view url) {
  auto bad = [&](std::string_view why) { return Fail(codes::kInvalidUrl, std::string(why)); };
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("control character or space in url");
  }
  UrlParts out;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return bad("not an absolute url");
  const std::string scheme = Lower(url.substr(0, schemeEnd));
  if (scheme == "https") {
    out.secure = true;
  } else if (scheme != "http") {
    return bad("scheme is not http or https");
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Only the authority is searched, so an "@" in the path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) return bad("user information in url");
  std::string_view host;
  std::string_view portText;
  // Brackets get their own branch because the colons of an IPv6 address would otherwise be taken
  // for the port separator. "[::1]:8080" gives host "::1" and port text "8080"; the brackets
  // aren't kept in the host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after IPv6 literal");
      portText = after.substr(1);
      if (portText.empty()) return bad("empty port");
    }
    // This checks the character set, not the structure of the address. A zone suffix is refused
    // because "%" isn't in the set.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("malformed IPv6 literal");
    }
  } else {
    // Splitting at the first colon leaves any further one in the port text, where ParsePort
    // rejects it: "a:1:2" yields "1:2" and fails.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return bad("empty port");
    }
    for (char c : host) {
      if (c == '[' || c == ']' || c == '\\') return bad("malformed host");
    }
  }
  if (host.empty()) return bad("empty host");
  out.host = Lower(host);
  // Port text is empty here only when no colon was given, since a bare trailing colon was refused
  // above.
  if (!portText.empty()) {
    auto port = ParsePort(portText);
    if (!port) return bad("port out of range");
    out.port = *port;
  } else {
    out.port = out.secure ? 443 : 80;
  }
  out.target = target.empty() ? "/" : std::string(target);
  // A query straight after the host has no path, so "?x=1" becomes "/?x=1" and the target always
  // starts with a slash.
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

// Emits one CRLF-terminated line per header in the given order, without the blank line that ends a
// header section. One bad header fails the whole block, and an empty list gives an empty string.
Result<std::string> HeaderBlock(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fail(codes::kInvalidHeader, "header name is not a token");
    }
    // A line break in a value would let it start another header line. The explicit length of 3 is
    // needed because the view would otherwise stop at the NUL and leave it out of the search.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(codes::kInvalidHeader, "line break or NUL in the value of " + name);
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out;
}

// The text may hold several responses in a row, such as an interim one before the final one. Each
// status line starts a fresh head, so the last response wins and earlier headers are discarded.
Result<RawHead> ParseRawHeaders(std::string_view text) {
  std::optional<RawHead> head;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped rather than ending the parse, so a later response block is still
    // reached.
    if (line.empty()) continue;
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK" or "HTTP/2 200": the code is the second field.
      const std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return Fail(codes::kInvalidResponse, "status line without a code");
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      // A short field such as "20" fails the size test, and "-12" or "099" parses but falls below
      // 100.
      if (ec != std::errc() || end != code.data() + code.size() || code.size() != 3 || status < 100) {
        return Fail(codes::kInvalidResponse, "malformed status code");
      }
      // Only three characters were read, so this catches longer codes such as "2000". In "HTTP/2
      // 200" the line ends exactly at sp + 4, which is accepted.
      if (line.size() > sp + 4 && line[sp + 4] != ' ') return Fail(codes::kInvalidResponse, "malformed status code");
      head = RawHead{status, {}};
      continue;
    }
    if (!head) return Fail(codes::kInvalidResponse, "header before the status line");
    // A line starting with whitespace continues the previous value, joined by one space: "X: a"
    // followed by "  b" gives "a b". With no header stored yet, it falls through and is parsed as
    // an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !head->headers.empty()) {
      std::string& value = head->headers.back().second;
      std::string_view more = TrimSpace(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // not a header; ignored like libcurl's backend
    head->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (!head) return Fail(codes::kInvalidResponse, "no status line");
  return *head;
}

// Absent, malformed, overflowing and contradictory lengths all give nullopt, so a caller can't
// tell them apart. Repeated headers are fine if their numbers agree: 5 and 5 give 5, while 5 and 6
// give nothing.
std::optional<std::uint64_t> ContentLength(const Headers& headers) {
  std::optional<std::uint64_t> found;
  for (const auto& [name, value] : headers) {
    if (!EqualCaseless(name, "Content-Length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits, so a combined "5, 5" is refused as well.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

// The table is built on the first call and lives until the program ends, which keeps pointers to
// its entries valid. Kinds other than kOther mark the errors that callers can tell apart.
const std::vector<LibraryError>& WinHttpErrors() {
  using K = FailureKind;
  static const std::vector<LibraryError> table = {
      {12001, "ERROR_WINHTTP_OUT_OF_HANDLES", K::kOther},
      {12002, "ERROR_WINHTTP_TIMEOUT", K::kTimeout},
      {12004, "ERROR_WINHTTP_INTERNAL_ERROR", K::kOther},
      {12005, "ERROR_WINHTTP_INVALID_URL", K::kOther},
      {12006, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME", K::kOther},
      {12007, "ERROR_WINHTTP_NAME_NOT_RESOLVED", K::kResolve},
      {12009, "ERROR_WINHTTP_INVALID_OPTION", K::kOther},
      {12011, "ERROR_WINHTTP_OPTION_NOT_SETTABLE", K::kOther},
      {12012, "ERROR_WINHTTP_SHUTDOWN", K::kOther},
      {12015, "ERROR_WINHTTP_LOGIN_FAILURE", K::kOther},
      {12017, "ERROR_WINHTTP_OPERATION_CANCELLED", K::kCancelled},
      {12018, "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE", K::kOther},
      {12019, "ERROR_WINHTTP_INCORRECT_HANDLE_STATE", K::kOther},
      {12029, "ERROR_WINHTTP_CANNOT_CONNECT", K::kConnect},
      {12030, "ERROR_WINHTTP_CONNECTION_ERROR", K::kOther},
      {12032, "ERROR_WINHTTP_RESEND_REQUEST", K::kOther},
      {12037, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID", K::kTls},
      {12038, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID", K::kTls},
      {12044, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED", K::kTls},
      {12045, "ERROR_WINHTTP_SECURE_INVALID_CA", K::kTls},
      {12057, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED", K::kTls},
      {12100, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN", K::kOther},
      {12101, "ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND", K::kOther},
      {12102, "ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND", K::kOther},
      {12103, "ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN", K::kOther},
      {12150, "ERROR_WINHTTP_HEADER_NOT_FOUND", K::kOther},
      {12152, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE", K::kProtocol},
      {12153, "ERROR_WINHTTP_INVALID_HEADER", K::kOther},
      {12154, "ERROR_WINHTTP_INVALID_QUERY_REQUEST", K::kOther},
      {12155, "ERROR_WINHTTP_HEADER_ALREADY_EXISTS", K::kOther},
      {12156, "ERROR_WINHTTP_REDIRECT_FAILED", K::kOther},
      {12157, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR", K::kTls},
      {12166, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT", K::kOther},
      {12167, "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT", K::kOther},
      {12169, "ERROR_WINHTTP_SECURE_INVALID_CERT", K::kTls},
      {12170, "ERROR_WINHTTP_SECURE_CERT_REVOKED", K::kTls},
      {12172, "ERROR_WINHTTP_NOT_INITIALIZED", K::kOther},
      {12175, "ERROR_WINHTTP_SECURE_FAILURE", K::kTls},
      {12176, "ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE", K::kOther},
      {12177, "ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR", K::kOther},
      {12178, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR", K::kOther},
      {12179, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE", K::kTls},
      {12180, "ERROR_WINHTTP_AUTODETECTION_FAILED", K::kOther},
      {12181, "ERROR_WINHTTP_HEADER_COUNT_EXCEEDED", K::kProtocol},
      {12182, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW", K::kProtocol},
      {12183, "ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW", K::kProtocol},
      {12184, "ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW", K::kProtocol},
      {12185, "ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY", K::kTls},
      {12186, "ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY", K::kTls},
      {12187, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY", K::kTls},
      {12188, "ERROR_WINHTTP_SECURE_FAILURE_PROXY", K::kTls},
      {12190, "ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH", K::kProtocol},
  };
  return table;
}

namespace {
// Scans linearly and returns null for a number not in the table; both callers below handle that.
const LibraryError* FindWinHttpError(std::uint32_t number) {
  const auto& table = WinHttpErrors();
  auto it = std::find_if(table.begin(), table.end(), [&](const LibraryError& e) { return e.number == number; });
  return it == table.end() ? nullptr : &*it;
}
}  // namespace

FailureKind KindOfWinHttpError(std::uint32_t number) {
  const LibraryError* e = FindWinHttpError(number);
  return e ? e->kind : FailureKind::kOther;
}

// 12002 gives "ERROR_WINHTTP_TIMEOUT (12002)", while an unlisted 5 gives "error 5".
std::string WinHttpErrorText(std::uint32_t number) {
  const LibraryError* e = FindWinHttpError(number);
  if (!e) return "error " + std::to_string(number);
  return std::string(e->name) + " (" + std::to_string(number) + ")";
}

// Resolve, timeout and cancel keep codes of their own; TLS, connect, protocol and other failures
// share one, so their difference is lost here.
std::string_view TransportCodeOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::kResolve:
      return codes::kResolveFailed;
    case FailureKind::kTimeout:
      return codes::kTimedOut;
    case FailureKind::kCancelled:
      return codes::kCancelled;
    case FailureKind::kTls:
    case FailureKind::kConnect:
    case FailureKind::kProtocol:
    case FailureKind::kOther:
      return codes::kTransportFailed;
  }
  // Reached only for a value outside the listed kinds. With no default case, a compiler can warn
  // when a new kind isn't handled.
  return codes::kTransportFailed;
}

// Returns the decoded bytes of each certificate in text order, held in strings that may contain
// NULs. One bad block fails the whole call, with no partial list.
Result<std::vector<std::string>> SplitPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // Moving past the marker before continuing is essential, or find would return the same
    // position forever.
    if (text.substr(pos, kCertBegin.size()) != kCertBegin) {
      pos += kBegin.size();  // a key or another block: not ours to read
      continue;
    }
    const std::size_t bodyStart = pos + kCertBegin.size();
    const std::size_t end = text.find(kCertEnd, bodyStart);
    if (end == std::string_view::npos) return Fail(codes::kInvalidPem, "certificate block without its end line");
    std::string base64;
    for (char c : text.substr(bodyStart, end - bodyStart)) {
      // PEM wraps its base64 over several lines, so whitespace is removed before decoding.
      // Anything else stays in for Base64Decode to judge.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      base64 += c;
    }
    auto der = Base64Decode(base64);
    if (!der || der->empty()) {
      // The number counts certificates from 1 and leaves out skipped blocks, so a bad certificate
      // after a key and one good certificate is number 2.
      return Fail(codes::kInvalidPem, "certificate " + std::to_string(out.size() + 1) + " is not valid base64");
    }
    out.push_back(std::move(*der));
    pos = end + kCertEnd.size();
  }
  // Empty text, or text holding only other block types, is an error, so a successful result has at
  // least one certificate.
  if (out.empty()) return Fail(codes::kInvalidPem, "no certificate in the text");
  return out;
}

}  // namespace qorv::api::wire
