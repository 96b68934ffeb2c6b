/*
 * Sends requests to an HTTP API, trying an optional direct address first and the primary address
 * when the direct one gives no usable answer. Send takes the access token from the store, exchange
 * chooses the address and buildRequest writes the URL and headers. A 401 leads to refresh, which
 * renews the session so that Send can repeat the request once. Refreshes run one at a time under
 * refreshMu_, while sessionMu_ guards this client's changes to the stored session. Failures come
 * back as typed errors with a code, and an HTTP status where there was an answer.
 */
#include "api/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/json.h"

namespace qorv::api {

using namespace std::string_literals;
namespace {

constexpr auto kDirectSuspension = std::chrono::minutes(10);
constexpr auto kPrimaryDialTimeout = std::chrono::seconds(15);
// Shorter than the primary's, because the primary address is still to be tried after it: dialling
// both takes at most about 20 s.
constexpr auto kDirectDialTimeout = std::chrono::seconds(5);

// Status 0 means no HTTP answer lies behind the error, and the message stays empty. With 503 the
// message is the code followed by " (http 503)".
Error ApiError(std::string_view code, int status = 0, std::string reason = {}) {
  std::string message = status != 0 ? std::string(code) + " (http " + std::to_string(status) + ")" : std::string();
  return Error::Typed(ErrorDomain::kApi, code, std::move(reason), status, std::move(message));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "if-none-match" -> "If-None-Match", as HTTP/1 peers conventionally write it.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes byte by byte, so UTF-8 needs no special case: "a b/ü" becomes "a%20b%2F%C3%BC".
// The slash is encoded too, so whole paths must not go through here.
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Names match without regard to case and the last value wins, so the list never gains a second
// entry for a name. The spelling of the first entry stays.
void SetHeader(Headers& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Failures without an answer, as the user interface should see them.
Error TransportError(const Token& t, const Error& failure) {
  // A timeout or a passed deadline reads as an unreachable server; other failures, a plain
  // cancellation included, read as no network. The real failure stays attached as the cause.
  std::string_view code = codes::kNoNetwork;
  if (failure.Code() == codes::kTimedOut) {
    code = codes::kServerUnreachable;
  } else if (t.Cancelled() && t.Err().Code() == codes::kDeadlineExceeded) {
    code = codes::kServerUnreachable;
  }
  return ApiError(code).WithCause(failure);
}

// An answer that did not come from the service's API (a captive portal, a
// bare web server, a CDN error page) sends the request to the primary address.
bool NotMobileAPI(const HttpResponse& resp, const std::string& method) {
  if (resp.status >= 300 && resp.status < 400) return true;  // never followed; not an API answer
  // A JSON type marks the service's own answer whatever the status: a 404 with application/json is
  // final, a 404 with text/html goes on to the primary address.
  if (const std::string* ct = FindHeader(resp.headers, "Content-Type"); ct && Lower(*ct).find("json") != std::string::npos) {
    return false;
  }
  if (resp.status == 404 || resp.status == 405) return true;
  // A gateway error can arrive after the service has already acted, so only methods that are
  // harmless to repeat go on to the primary address.
  if (resp.status == 502 || resp.status == 503 || resp.status == 504) return method == "GET" || method == "HEAD";
  return false;
}

}  // namespace

// The first match wins. The pointer refers into the given list and is valid only while that list
// lives unchanged; null means the header is absent.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  std::string want = Lower(name);
  for (const auto& [n, v] : headers) {
    if (Lower(n) == want) return &v;
  }
  return nullptr;
}

std::string ErrorText(const Error& e) {
  if (e.Status() != 0) return e.Code() + " (http " + std::to_string(e.Status()) + ")";
  if (e.Cause() == nullptr) return e.Code();
  return e.Code() + ": " + e.Cause()->Text();
}

std::string_view CodeForStatus(int status) {
  switch (status) {
    case 401: return codes::kSessionExpired;
    case 402:
    case 403: return codes::kSubscriptionExpired;
    case 404:
    case 410: return codes::kConfigRevoked;
    case 409: return codes::kDeviceLimitReached;
    case 429: return codes::kTooManyAttempts;
    default: return status >= 500 ? codes::kServerFailure : codes::kUnknown;
  }
}

Result<BaseURL> ParseBase(std::string_view text) {
  auto bad = [&] {
    std::string quoted;
    json::AppendQuoted(quoted, text);
    return Fail(codes::kBadBaseUrl, quoted + " must be an absolute URL ending with /");
  };
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return bad();
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad();
  BaseURL u;
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  u.authority = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return bad();
  u.path = std::string(path);
  if (u.authority.find('@') != std::string::npos) return bad();
  // Host without the port; IPv6 literals keep their brackets.
  std::string_view auth = u.authority;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return bad();
    u.host = std::string(auth.substr(0, close + 1));
  } else {
    u.host = std::string(auth.substr(0, auth.find(':')));
  }
  if (u.host.empty() || u.path.empty() || !u.path.ends_with("/")) return bad();
  if (u.scheme == "https") return u;
  // Plain HTTP would hand tokens to anyone on the path; only a local double may use it.
  if (u.scheme == "http" && IsLoopbackHost(u.host)) return u;
  return bad();
}

std::string EscapePathSegment(std::string_view s) { return Escape(s); }
std::string EscapeQueryValue(std::string_view s) { return Escape(s); }

Result<std::unique_ptr<Client>> Client::New(store::TokenStore& tokens, Options options, Config cfg) {
  auto base = ParseBase(cfg.baseURL);
  if (!base) return Fail(Error::Wrap("base url", base.error()));
  std::optional<BaseURL> direct;
  if (!cfg.directURL.empty()) {
    auto d = ParseBase(cfg.directURL);
    if (!d) return Fail(Error::Wrap("direct url", d.error()));
    direct = std::move(*d);
  }
  if (!options.transport) {
    auto t = NewPlatformTransport();
    if (!t) return Fail(t.error());
    options.transport = std::move(*t);
  }
  return std::unique_ptr<Client>(new Client(tokens, std::move(options), std::move(cfg), std::move(*base), std::move(direct)));
}

Client::Client(store::TokenStore& tokens, Options options, Config cfg, BaseURL base, std::optional<BaseURL> direct)
    : tokens_(tokens),
      http_(std::move(options.transport)),
      now_(options.clock ? *options.clock : SystemClock()),
      cfg_(std::move(cfg)),
      base_(std::move(base)),
      direct_(std::move(direct)) {}

Client::~Client() = default;

void Client::SetOnSessionLost(std::function<void()> fn) {
  std::lock_guard lock(callbackMu_);
  onSessionLost_ = std::move(fn);
}

Result<HttpRequest> Client::buildRequest(const BaseURL& base, const Request& r, const std::string& accessToken) const {
  HttpRequest req;
  req.method = r.method;
  std::string_view path = r.path;
  if (path.starts_with("/")) path.remove_prefix(1);
  req.url = base.scheme + "://" + base.authority + base.path + std::string(path);
  if (!r.query.empty()) {
    auto query = r.query;
    // Sorting gives equal parameters the same URL whatever their order; stability keeps repeated
    // keys in the caller's order. b=2, a=1, b=1 becomes a=1&b=2&b=1.
    std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string q;
    for (const auto& [k, v] : query) {
      if (!q.empty()) q += '&';
      q += EscapeQueryValue(k) + "=" + EscapeQueryValue(v);
    }
    req.url += "?" + q;
  }
  if (r.body) req.body = r.body->Dump();
  // The caller's headers go in first, so the fixed ones set below replace any of the same name.
  for (const auto& [name, value] : r.headers) {
    SetHeader(req.headers, CanonicalHeaderName(name), value);
  }
  if (r.body) SetHeader(req.headers, "Content-Type", "application/json");
  SetHeader(req.headers, "Accept", "application/json");
  SetHeader(req.headers, "X-App-Platform", cfg_.platform);
  SetHeader(req.headers, "X-App-Version", cfg_.appVersion);
  SetHeader(req.headers, "X-App-Build", std::to_string(cfg_.appBuild));
  if (!cfg_.userAgent.empty()) SetHeader(req.headers, "User-Agent", cfg_.userAgent);
  if (!accessToken.empty()) SetHeader(req.headers, "Authorization", "Bearer " + accessToken);
  // A line break in a value would let its text forge further headers.
  for (const auto& [name, value] : req.headers) {
    // The s suffix keeps the full length of the literal; as plain C strings these sets would end
    // at the NUL and not search for it.
    if (name.empty() || name.find_first_of("\r\n:\0 "s) != std::string::npos ||
        value.find_first_of("\r\n\0"s) != std::string::npos) {
      return Fail(Error::Typed(ErrorDomain::kApi, codes::kInvalidArgument, {}, 0, "invalid_argument: header " + name));
    }
  }
  req.caFile = cfg_.caFile;
  return req;
}

void Client::suspendDirect() {
  auto until = now_.Now() + kDirectSuspension;
  // Stored in the clock's own ticks, as exchange compares them. Relaxed order is enough because no
  // other data is published through this number.
  directSuspendedUntil_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

// The direct address is skipped while suspended. A failure there moves on to the primary address
// unless the caller cancelled or a non-GET request was already written; the primary's answer is
// returned as it is, since no address is left to try.
Result<HttpResponse> Client::exchange(const Token& t, const Request& r, const std::string& accessToken) {
  std::int64_t nowNs = now_.Now().time_since_epoch().count();
  if (direct_ && nowNs >= directSuspendedUntil_.load(std::memory_order_relaxed)) {
    auto req = buildRequest(*direct_, r, accessToken);
    if (!req) return Fail(req.error());
    req->dialTimeout = kDirectDialTimeout;
    HttpOutcome out = http_->Do(t, *req);
    if (!out.response) {
      suspendDirect();
      // A written request that is not safe to repeat may already have taken
      // effect at the service.
      if (t.Cancelled() || (r.method != "GET" && out.requestWritten)) return Fail(TransportError(t, out.response.error()));
    } else if (NotMobileAPI(*out.response, r.method)) {
      suspendDirect();
    } else {
      return std::move(*out.response);
    }
  }
  auto req = buildRequest(base_, r, accessToken);
  if (!req) return Fail(req.error());
  req->dialTimeout = kPrimaryDialTimeout;
  HttpOutcome out = http_->Do(t, *req);
  if (!out.response) return Fail(TransportError(t, out.response.error()));
  return std::move(*out.response);
}

// A request that is not public fails without touching the network when no access token is stored.
// The repeat after a refresh happens once, so a second 401 goes back to the caller.
Result<HttpResponse> Client::Send(const Token& t, const Request& r) {
  std::string token;
  if (!r.isPublic) {
    token = tokens_.AccessToken();
    if (token.empty()) return Fail(ApiError(codes::kSessionExpired));
  }
  auto resp = exchange(t, r, token);
  if (!resp || r.isPublic || resp->status != 401) return resp;
  auto fresh = refresh(t, token);
  if (!fresh) return Fail(fresh.error());
  return exchange(t, r, *fresh);
}

bool Client::lockRefresh(const Token& t) {
  // Cancellable wait: a refresh in flight holds the lock for up to 30 s.
  for (int i = 0; i < 1'000'000; ++i) {
    // Checking between 20 ms attempts lets a cancelled caller leave quickly instead of sitting out
    // another thread's refresh.
    if (t.Cancelled()) return false;
    if (refreshMu_.try_lock_for(std::chrono::milliseconds(20))) return true;
  }
  return false;
}

Result<std::string> Client::refresh(const Token& t, const std::string& failedToken) {
  if (!lockRefresh(t))
    return Fail(TransportError(t, Error(codes::kCancelled, "cancelled while waiting for a refresh")));
  // The mutex is already locked by lockRefresh; adopting it releases it on every return below.
  std::unique_lock lock(refreshMu_, std::adopt_lock);
  std::string current = tokens_.AccessToken();
  // Another request may have refreshed while this one waited. If two requests fail with token A
  // and the first stores B, the second finds B here and uses it without spending the refresh token
  // again.
  if (!current.empty() && current != failedToken) return current;
  std::string refreshToken = tokens_.RefreshToken();
  if (refreshToken.empty()) {
    sessionLost();
    return Fail(ApiError(codes::kSessionExpired));
  }
  Request req;
  req.method = "POST";
  req.path = "auth/refresh";
  req.isPublic = true;
  json::Value body = json::Value::MakeObject();
  body.Append("refresh_token", refreshToken);
  body.Append("installation_id", tokens_.InstallationID());
  req.body = std::move(body);
  // Calling exchange directly with an empty token sends no Authorization header and brings a 401
  // back here, instead of starting a refresh within the refresh.
  auto resp = exchange(t, req, {});
  if (!resp) return Fail(resp.error());
  // Only a 401 ends the session. Network failures and other statuses leave the stored tokens
  // alone, so a later request can try again.
  if (resp->status == 401) {
    sessionLost();
    return Fail(ApiError(codes::kSessionExpired, 401));
  }
  if (resp->status != 200) return Fail(ApiError(CodeForStatus(resp->status), resp->status));
  Session session;
  auto ok = Decode(*resp, &session, DecodeSession);
  if (!ok || session.accessToken.empty()) return Fail(ApiError(codes::kServerFailure, resp->status));
  // The answer may leave out the refresh token, in which case the one just used stays in force.
  if (session.refreshToken.empty()) session.refreshToken = refreshToken;
  {
    // A sign-out or a new sign-in while the refresh was on the wire owns the
    // store now; writing this session back would resurrect the old account.
    // The store compares and saves under its own lock, so a sign-out made
    // on the store directly cannot slip in between either.
    std::lock_guard sessionLock(sessionMu_);
    if (auto saved = tokens_.SaveSessionIfCurrent(refreshToken, session); !saved) {
      // The store no longer holds the token this refresh began with. The session is not cleared
      // and the callback not run, because what is stored now belongs to someone else.
      if (saved.error().Code() == codes::kSessionExpired) return Fail(ApiError(codes::kSessionExpired));
      return Fail(saved.error());
    }
  }
  return session.accessToken;
}

// Clears the store before the callback runs, so the callback already sees the signed-out state. It
// is copied out and called without callbackMu_, but refresh still holds refreshMu_, so it must not
// make a request on this thread that needs a refresh.
void Client::sessionLost() {
  {
    std::lock_guard sessionLock(sessionMu_);
    (void)tokens_.ClearSession();
  }
  std::function<void()> fn;
  {
    std::lock_guard lock(callbackMu_);
    fn = onSessionLost_;
  }
  if (fn) fn();
}

// Error bodies need not be JSON, so one that does not parse, or has no string "code", gives an
// empty reason instead of hiding the original error. {"code":"x"} gives "x".
std::string Client::ReasonOf(std::string_view body) {
  auto v = json::Parse(body, {.maxDepth = 32});
  if (!v || !v->IsObject()) return {};
  const json::Value* code = v->Find("code");
  if (code == nullptr || !code->IsString()) return {};
  return code->AsString();
}

Result<void> Client::DecodeJson(const HttpResponse& resp, const std::function<Result<void>(const json::Value&)>& fill) {
  if (resp.status < 200 || resp.status > 299) {
    return Fail(ApiError(CodeForStatus(resp.status), resp.status, ReasonOf(resp.body)));
  }
  // An empty success body, as with a 204, succeeds without calling fill. The target keeps its
  // defaults, so callers that need a field check it afterwards, as refresh does with the access
  // token.
  if (Blank(resp.body)) return {};
  auto v = json::Parse(resp.body);
  if (!v) return Fail(ApiError(codes::kServerFailure, resp.status).WithCause(v.error()));
  if (auto ok = fill(*v); !ok) return Fail(ApiError(codes::kServerFailure, resp.status).WithCause(ok.error()));
  return {};
}

Result<Session> Client::acceptSession(const HttpResponse& resp) {
  Session s;
  if (auto ok = Decode(resp, &s, DecodeSession); !ok) return Fail(ok.error());
  // A new sign-in needs both tokens, since unlike in refresh there is no earlier refresh token to
  // fall back on.
  if (s.accessToken.empty() || s.refreshToken.empty()) return Fail(ApiError(codes::kServerFailure, resp.status));
  std::lock_guard sessionLock(sessionMu_);
  // Saved without comparing: a sign-in replaces whatever session is stored, and a refresh still on
  // the wire then fails its own comparison.
  if (auto saved = tokens_.SaveSession(s); !saved) return Fail(saved.error());
  return s;
}

}  // namespace qorv::api
