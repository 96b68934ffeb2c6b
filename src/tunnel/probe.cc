// The reachability probe and the speed test through a core's probe inbound.
#include <algorithm>

#include "tunnel/tunnel.h"

namespace qorv::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Passed to the client as its timeout, so a node that never answers ends the probe after 15
// seconds instead of holding the caller.
constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr std::size_t kSpeedPiece = 32768;

}  // namespace

// Success means Send returned without an error; the status is not looked at, so a 404 from the
// target passes. Both callbacks return false because nothing after the response head is needed.
Result<void> Probe(const Token& token, const coreconf::Probe& probe, const std::string& target,
                   const std::optional<selection::TlsConfig>& tls) {
  // Searching from position 0 makes this a prefix test. Plain http is refused before a client
  // exists, since only a verified TLS answer proves who wrote it.
  if (target.rfind("https://", 0) != 0) return Fail("probe_target_not_https", "probe target must be https");
  selection::ProxyClientOptions o;
  o.timeout = kProbeLimit;
  o.tls = tls.value_or(selection::TlsConfig{});
  auto client = selection::ProxyClient(probe.port, probe.user, probe.password, o);
  selection::HttpRequest request;
  request.method = "HEAD";
  request.url = target;
  // The client tunnels through CONNECT and verifies the origin's
  // certificate, so any status here was written by the origin itself: the
  // node carried a TLS connection there and back.
  auto sent = client->Send(token, request, [](const selection::HttpResponse&) { return false; },
                           [](std::string_view) { return false; });
  // Released before the result is examined, so the success path and both error paths share it.
  selection::Release(client);
  if (!sent) {
    // A credentials failure concerns the local inbound rather than the node, so it gets its own
    // code; other errors pass through unchanged.
    if (sent.error().Has(codes::kProxyAuthRejected)) {
      return Fail("probe_proxy_rejected", "probe proxy rejected credentials");
    }
    return std::unexpected(sent.error());
  }
  return {};
}

Result<SpeedResult> speedTest(const Token& token, selection::HttpClient& client, const std::string& endpoint,
                                   std::int64_t size, const std::function<void(std::int64_t)>& progress) {
  // The query is appended as is, so the endpoint must not carry one already.
  auto request = [&](std::int64_t n) {
    selection::HttpRequest r;
    r.method = "GET";
    r.url = endpoint + "?bytes=" + std::to_string(n);
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
  };
  auto statusError = [](int status) { return Error("speed_test_http", "speed test http " + std::to_string(status)); };

  // Zero is only a start value: the second request overwrites it unconditionally, so it can't win
  // as the minimum. Times of 300, 6 and 5 ms give 5 ms.
  std::chrono::nanoseconds best{0};
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    const auto start = Clock::now();
    auto sent = client.Send(
        token, request(0),
        [&](const selection::HttpResponse& r) {
          status = r.status;
          return true;
        },
        [](std::string_view) { return true; });
    if (!sent) return std::unexpected(sent.error());
    if (status != 200) return std::unexpected(statusError(status));
    const auto took = Clock::now() - start;
    // The first request pays for the connection and the TLS handshake.
    if (i == 1 || (i == 2 && took < best)) best = took;
  }

  int status = 0;
  std::int64_t got = 0;
  // Timing starts at the response head, which keeps connection setup and server delay out of the
  // rate.
  Clock::time_point headersAt{};
  auto sent = client.Send(
      token, request(size),
      [&](const selection::HttpResponse& r) {
        status = r.status;
        headersAt = Clock::now();
        return status == 200;
      },
      [&](std::string_view piece) {
        // Pieces are counted in steps of at most 32 KiB, never past size.
        while (!piece.empty() && got < size) {
          const auto take = std::min<std::size_t>({piece.size(), kSpeedPiece, static_cast<std::size_t>(size - got)});
          got += static_cast<std::int64_t>(take);
          piece.remove_prefix(take);
          if (progress) progress(got);
        }
        // False once size is reached stops the transfer, so a longer body still counts as
        // complete.
        return got < size;
      });
  const auto end = Clock::now();
  if (!sent) return std::unexpected(sent.error());
  if (status != 200) return std::unexpected(statusError(status));
  if (got != size) return Fail("speed_test_incomplete", "speed test incomplete body");
  SpeedResult out;
  out.Bytes = size;
  // The floor of 1 ms keeps a tiny download from giving a zero duration.
  out.Elapsed = std::max<std::chrono::nanoseconds>(end - headersAt, std::chrono::milliseconds(1));
  out.PingMs = std::chrono::duration_cast<std::chrono::milliseconds>(best).count();
  return out;
}

}  // namespace qorv::tunnel
