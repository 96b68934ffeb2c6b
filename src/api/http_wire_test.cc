/*
 * Pins down the parsing and formatting rules of http_wire.h by running its functions on fixed
 * texts, with no network and no system HTTP library involved. Tables of inputs are walked in loops
 * that print the failing row. Accepted inputs are compared field by field, refused ones only by
 * error code, so message wording can change freely. In those loops an ASSERT on has_value() comes
 * before the result is read, since an EXPECT would carry on and read a missing value. The PEM
 * tests encode their own blocks with PemBlock, so the decoder is checked against Base64Encode.
 */
#include "api/http_wire.h"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"

namespace qorv::api::wire {
namespace {

TEST(SplitUrlTest, AcceptedUrls) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.qorv.net/v1/mobile/me?x=1", true, "api.qorv.net", 443, "/v1/mobile/me?x=1"},
      {"HTTPS://API.Qorv.NET", true, "api.qorv.net", 443, "/"},
      {"http://127.0.0.1:8080/a", false, "127.0.0.1", 8080, "/a"},
      {"http://host", false, "host", 80, "/"},
      {"https://host?q=1", true, "host", 443, "/?q=1"},
      {"https://[::1]:8443/p", true, "::1", 8443, "/p"},
      {"https://[2001:db8::1]/", true, "2001:db8::1", 443, "/"},
      {"https://host/p#frag", true, "host", 443, "/p"},
      {"https://host:65535/", true, "host", 65535, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = SplitUrl(c.url);
    // ASSERT leaves the whole test, so rows after the first refused one are not run until that row
    // passes.
    ASSERT_TRUE(parts.has_value()) << parts.error().Text();
    EXPECT_EQ(parts->secure, c.secure);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
  }
}

TEST(SplitUrlTest, RefusedUrls) {
  // A port that is written but empty ("host:/") is refused rather than read as the default. For
  // IPv6 the bracket must close, only a port or the target may follow it, and the inside must be
  // an address. The last row holds DEL (0x7f), which a check for bytes below the space character
  // alone would let through.
  const char* cases[] = {
      "",
      "/relative/path",
      "ftp://host/",
      "https://",
      "https:///path",
      "https://user:pw@host/",
      "https://host:0/",
      "https://host:65536/",
      "https://host:/",
      "https://host:12ab/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[zz::1]/",
      "https://ho st/",
      "https://host/a\r\nX-Injected: 1",
      "https://host/\x7f",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto parts = SplitUrl(url);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().Code(), "invalid_url");
  }
}

TEST(HeaderBlockTest, BuildsLinesAndRefusesInjection) {
  auto block = HeaderBlock({{"Authorization", "Bearer abc"}, {"X-Empty", ""}});
  ASSERT_TRUE(block.has_value());
  // The block ends with the last header's own CRLF. There is no blank line after it, and an empty
  // value still keeps the space behind the colon.
  EXPECT_EQ(*block, "Authorization: Bearer abc\r\nX-Empty: \r\n");
  EXPECT_EQ(HeaderBlock({}).value(), "");

  // The NUL row passes the length 3 explicitly, because building the string from a plain literal
  // would stop at the NUL and leave the valid value "v". The last row puts a good header first:
  // one bad entry must refuse the whole block, not just be left out.
  const Headers bad[] = {
      {{"X-A", "v\r\nX-B: injected"}},
      {{"X-A", "v\nX"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"", "v"}},
      {{"Bad Name", "v"}},
      {{"Bad:Name", "v"}},
      {{"Ok", "fine"}, {"X\r\n", "v"}},
  };
  for (const auto& headers : bad) {
    auto r = HeaderBlock(headers);
    ASSERT_FALSE(r.has_value()) << headers.back().first;
    EXPECT_EQ(r.error().Code(), "invalid_header");
  }
}

TEST(ParseRawHeadersTest, FinalBlockCounts) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    Headers headers;
  };
  // Each expected list is the complete table, so X-Interim or Via leaking from an earlier block
  // fails the row. Folded lines lose their leading blanks and join with one space, giving "a b c".
  // Several texts stop without the closing blank line and must still parse.
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag:  \"x\"  \r\n\r\n", 200,
       {{"Content-Type", "application/json"}, {"ETag", "\"x\""}}},
      {"http2 without reason", "HTTP/2 204\r\nX-A: 1\r\n\r\n", 204, {{"X-A", "1"}}},
      {"lf only", "HTTP/1.0 404 Not Found\nX-A: 1\n\n", 404, {{"X-A", "1"}}},
      {"interim answer dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nLocation: /a\r\n\r\n", 201,
       {{"Location", "/a"}}},
      {"proxy connect answer dropped",
       "HTTP/1.1 200 Connection established\r\nVia: proxy\r\n\r\nHTTP/1.1 302 Found\r\nLocation: https://x/\r\n\r\n",
       302, {{"Location", "https://x/"}}},
      {"folded value", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nX-B: 2\r\n", 200,
       {{"X-Long", "a b c"}, {"X-B", "2"}}},
      {"repeated names kept in order", "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n", 200,
       {{"Set-Cookie", "a"}, {"Set-Cookie", "b"}}},
      {"value with colon", "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 10:00:00 GMT\r\n", 200,
       {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}}},
      {"line without colon ignored", "HTTP/1.1 200 OK\r\ngarbage\r\nX-A: 1\r\n", 200, {{"X-A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = ParseRawHeaders(c.text);
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->headers, c.headers);
  }
}

TEST(ParseRawHeadersTest, RefusesTextWithoutStatus) {
  // A status has exactly three digits and is at least 100: "20" is too short, "2000" too long, and
  // "099" has the right length but is too low.
  const char* cases[] = {"", "\r\n\r\n", "X-A: 1\r\n", "HTTP/1.1\r\n", "HTTP/1.1 2x0 OK\r\n", "HTTP/1.1 20 OK\r\n",
                         "HTTP/1.1 2000 OK\r\n", "HTTP/1.1 099 Low\r\n"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto head = ParseRawHeaders(text);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().Code(), "invalid_response");
  }
}

TEST(ContentLengthTest, OnlyOneConsistentValue) {
  // Zero is a real length and differs from nullopt, which means that no length can be relied on.
  // Names match in any letter case. "-1" must give nullopt, not wrap round to a huge unsigned
  // number.
  EXPECT_EQ(ContentLength({{"content-length", "42"}}), 42u);
  EXPECT_EQ(ContentLength({{"Content-Length", "0"}}), 0u);
  EXPECT_EQ(ContentLength({{"Content-Length", "7"}, {"CONTENT-LENGTH", "7"}}), 7u);
  EXPECT_EQ(ContentLength({{"Content-Length", "7"}, {"Content-Length", "8"}}), std::nullopt);
  EXPECT_EQ(ContentLength({{"Content-Length", "-1"}}), std::nullopt);
  EXPECT_EQ(ContentLength({{"Content-Length", "12x"}}), std::nullopt);
  EXPECT_EQ(ContentLength({{"Content-Length", ""}}), std::nullopt);
  EXPECT_EQ(ContentLength({{"Content-Type", "text/plain"}}), std::nullopt);
}

TEST(WinHttpErrorsTest, TableIsConsistent) {
  std::set<std::uint32_t> seen;
  for (const auto& e : WinHttpErrors()) {
    EXPECT_TRUE(seen.insert(e.number).second) << "duplicate " << e.number;
    EXPECT_GE(e.number, 12001u);
    EXPECT_LE(e.number, 12190u);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(std::string(e.name).rfind("ERROR_WINHTTP_", 0), 0u) << e.name;
    // Every certificate or channel failure must read as a TLS failure.
    const std::string name = e.name;
    if (name.find("_SECURE_") != std::string::npos || name.find("_CERT_") != std::string::npos) {
      EXPECT_EQ(e.kind, FailureKind::kTls) << name;
    }
  }
}

TEST(WinHttpErrorsTest, TransportCodes) {
  struct Case {
    std::uint32_t number;
    const char* code;
  };
  // Codes are written out as text, so changing the value of a constant shows up here. Several
  // kinds share "transport_failed"; a caller that must tell a TLS failure from a refused
  // connection needs the kind itself.
  const Case cases[] = {
      {12007, "resolve_failed"},    // name not resolved
      {12002, "timed_out"},         // timeout
      {12017, "cancelled"},         // operation cancelled
      {12029, "transport_failed"},  // cannot connect
      {12030, "transport_failed"},  // connection reset
      {12175, "transport_failed"},  // secure failure
      {12152, "transport_failed"},  // invalid server response
      {5, "transport_failed"},      // access denied: not a WinHTTP number
      {12999, "transport_failed"},  // unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransportCodeOf(KindOfWinHttpError(c.number)), c.code) << c.number;
  }
  EXPECT_EQ(WinHttpErrorText(12002), "ERROR_WINHTTP_TIMEOUT (12002)");
  EXPECT_EQ(WinHttpErrorText(5), "error 5");
}

// A PEM block as openssl writes it: base64 wrapped at 64 columns.
std::string PemBlock(std::string_view type, std::string_view der, std::string_view eol = "\n") {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----" + std::string(eol);
  // The last line may be shorter: 300 bytes encode to 400 characters, which makes six lines of 64
  // and one of 16.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + std::string(eol);
  out += "-----END " + std::string(type) + "-----" + std::string(eol);
  return out;
}

TEST(SplitPemTest, CertificatesInOrderOthersSkipped) {
  std::string first(300, '\x30');
  // Replaces the fill with a pattern that takes every byte value, since 7 is odd and the cast
  // keeps the low eight bits. NUL and line-break bytes must therefore survive decoding too.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
  const std::string second = "\x30\x03\x02\x01\x05";
  const std::string text = "subject=CN test\n" + PemBlock("PRIVATE KEY", "secret key bytes") + PemBlock("CERTIFICATE", first) +
                           "\n\n" + PemBlock("CERTIFICATE", second, "\r\n");
  auto certs = SplitPem(text);
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], first);
  EXPECT_EQ((*certs)[1], second);
}

TEST(SplitPemTest, BrokenOrEmptyTextsAreErrors) {
  const std::string good = PemBlock("CERTIFICATE", "\x30\x03\x02\x01\x05");
  // Cutting ten characters leaves the end line as "-----END CERTIFI", so the block never closes.
  // "AAA" has only base64 characters but is not a multiple of four long. In the last row the valid
  // first certificate must not be returned on its own.
  const std::string cases[] = {
      "",
      "not a pem at all",
      PemBlock("PRIVATE KEY", "only a key"),
      good.substr(0, good.size() - 10),                               // end line cut
      "-----BEGIN CERTIFICATE-----\nAAA*\n-----END CERTIFICATE-----\n",  // not base64
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",        // empty
      good + "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n",  // second one broken
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto certs = SplitPem(text);
    ASSERT_FALSE(certs.has_value());
    EXPECT_EQ(certs.error().Code(), "invalid_pem");
  }
}

}  // namespace
}  // namespace qorv::api::wire
