/*
 * Measures whether a tunnel carries data, by single HTTP exchanges and by races between several of
 * them. The single probes judge an answer as it streams through their callbacks and turn the
 * outcome into a Result. The races run each attempt as a task that pushes into a shared queue,
 * while the calling thread takes results off it and alone decides. A race ends in a fixed order:
 * first cancel the token so that the losers stop early, then wait for the tasks, because they hold
 * references to the caller's objects.
 */
#include "selection/probes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/task_group.h"

namespace qorv::selection {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Slot tasks honour their token, so this only guards against a check that
// does not; the threads then stay counted by their own shared state.
constexpr auto kJoinLimit = std::chrono::seconds(30);

bool EqualsCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result Make(std::string_view code, nanoseconds duration = nanoseconds(0), std::int64_t downloaded = 0) {
  return Result{std::string(code), duration, downloaded};
}

// A queue that always has room: every task of a race can report without
// blocking, also after the race has returned.
template <class T>
class Outcomes {
 public:
  void Push(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // Taking the lock matters although no data changes: otherwise a cancellation could fall between
  // a waiter's look at the token and its going to sleep, and the notification would be lost.
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Waits for an item until the token ends or until `until`; nothing then.
  std::optional<T> Pop(const Token& token, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || token.Cancelled(); };
    if (until) {
      cv_.wait_until(lock, *until, ready);
    } else {
      cv_.wait(lock, ready);
    }
    // The queue decides, not the reason for waking: an item already there is handed out even if
    // the token has ended or the time has passed. A caller that gets nothing must check its token
    // to tell the two apart.
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Wakes the queue's waiter when the token ends.
template <class T>
Token::Registration WakeOnCancel(const Token& token, const std::shared_ptr<Outcomes<T>>& q) {
  return token.OnCancel([q] { q->Wake(); });
}

bool AllowedSize(std::int64_t size) {
  return std::find(std::begin(kDataProbeSizes), std::end(kDataProbeSizes), size) != std::end(kDataProbeSizes);
}

// Sets (or replaces) the query parameter download_bytes. Only absolute
// http(s) URLs without a fragment are accepted.
std::optional<std::string> WithDownloadBytes(const std::string& url, std::int64_t size) {
  const bool https = url.rfind("https://", 0) == 0, http = url.rfind("http://", 0) == 0;
  if (!https && !http) return std::nullopt;
  const std::size_t hostStart = https ? 8 : 7;
  if (url.size() <= hostStart || url[hostStart] == '/' || url[hostStart] == '?') return std::nullopt;
  if (url.find('#') != std::string::npos) return std::nullopt;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::string param = "download_bytes=" + std::to_string(size);
  const std::size_t q = url.find('?');
  if (q == std::string::npos) {
    const bool hasPath = url.find('/', hostStart) != std::string::npos;
    return url + (hasPath ? "" : "/") + "?" + param;
  }
  std::string out = url.substr(0, q + 1);
  bool first = true;
  std::string_view rest = std::string_view(url).substr(q + 1);
  // Copies the other parameters in their order, drops empty ones and any earlier download_bytes,
  // and leaves the new value for the end. With 65536, "?a=1&download_bytes=5&b=2" becomes
  // "?a=1&b=2&download_bytes=65536".
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::string_view key = part.substr(0, part.find('='));
    if (key == "download_bytes" || part.empty()) continue;
    if (!first) out += '&';
    out += part;
    first = false;
  }
  if (!first) out += '&';
  return out + param;
}

// Looks for the TLS code along the whole cause chain first. The text search then catches errors
// that carry a general transport code and mention TLS only in their message.
bool IsTlsError(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Code() == qorv::codes::kTlsFailed) return true;
  }
  const std::string text = error.Text();
  return text.find("tls:") != std::string::npos || text.find("x509:") != std::string::npos;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsCaseless(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsCaseless(h.first, name); });
}

// Slot 0 starts at once, slot 1 after 0.4 s, and all further slots together after 2 s.
std::chrono::milliseconds SlotDelay(int slot) {
  if (slot <= 0) return std::chrono::milliseconds(0);
  if (slot == 1) return std::chrono::milliseconds(400);
  return std::chrono::milliseconds(2000);
}

const std::vector<std::string>& BlockedSites() {
  static const std::vector<std::string> sites = {
      "https://www.instagram.com/",
      "https://x.com/",
      "https://m.youtube.com/",
  };
  return sites;
}

void Release(const std::shared_ptr<HttpClient>& client) {
  if (client) client->CloseIdle();
}

// The order of the tests is the rule. A failed name lookup stays "dns" even when the token has
// ended, and an ended token comes before TLS, so a handshake cut short by the time limit counts as
// a timeout.
std::string failureCode(const Token& token, const Error& error) {
  if (error.Has(qorv::codes::kResolveFailed)) return std::string(codes::kDns);
  if (error.Has(qorv::codes::kDeadlineExceeded) || token.Cancelled() || error.Has(qorv::codes::kTimedOut)) {
    return std::string(codes::kTimeout);
  }
  if (IsTlsError(error)) return std::string(codes::kTls);
  return std::string(codes::kTransportFailed);
}

Result DataProbe(const Token& token, HttpClient& client, const std::string& url, std::int64_t size) {
  const auto start = Clock::now();
  if (!AllowedSize(size)) return Make(codes::kInvalidRequest);
  auto body = RandomBytes(kUploadBytes);
  if (!body) return Make(codes::kInvalidRequest);
  auto nonce = NewUuidV4();
  if (!nonce) return Make(codes::kInvalidRequest);
  // The digest has to be taken before the body is moved into the request below.
  const std::string uploadDigest = Sha256Hex(*body);
  auto target = WithDownloadBytes(url, size);
  if (!target) return Make(codes::kInvalidRequest);

  HttpRequest request;
  request.method = "POST";
  request.url = *target;
  request.body = std::move(*body);
  request.headers = {{"Content-Type", "application/octet-stream"},
                     {"X-Qorvs-Probe-Nonce", *nonce},
                     {"X-Qorvs-Upload-Sha256", uploadDigest},
                     {"Cache-Control", "no-store"},
                     {"Accept-Encoding", "identity"}};

  std::optional<Result> verdict;  // decided from the head alone
  bool headSeen = false;
  std::string announced;
  std::string received;
  bool overflow = false;
  auto since = [&] { return std::chrono::duration_cast<nanoseconds>(Clock::now() - start); };

  // Judges the answer before any of the body is read. A verdict set here stops the transfer, and
  // its duration is filled in after Send returns.
  auto onHead = [&](const HttpResponse& r) {
    headSeen = true;
    if (r.status == 429) verdict = Make(codes::kRateLimited);
    else if (r.status == 503) verdict = Make(codes::kOriginUnavailable);
    else if (r.status != 200) verdict = Make(codes::kHttpFailed);
    if (verdict) return false;
    const std::string encoding = r.Header("Content-Encoding");
    announced = r.Header("X-Qorvs-Download-Sha256");
    // The nonce is new for each probe, so an answer stored from an earlier request does not pass,
    // and the echoed digest shows that the upload arrived unchanged.
    const bool echoes = r.Header("X-Qorvs-Probe-Nonce") == *nonce && r.Header("X-Qorvs-Upload-Sha256") == uploadDigest;
    // A missing Content-Encoding is accepted but an empty one is not; Header gives an empty string
    // for both, hence HasHeader.
    const bool plain = !r.HasHeader("Content-Encoding") || encoding == "identity";
    const bool lengthOk = r.Header("Content-Length") == std::to_string(size);
    if (!echoes || !plain || announced.empty() || !lengthOk) {
      verdict = Make(codes::kInvalidResponse);
      return false;
    }
    received.reserve(static_cast<std::size_t>(size));
    return true;
  };
  auto onData = [&](std::string_view piece) {
    // The received part never grows beyond size, so this subtraction cannot wrap. With size 65536
    // and 65000 bytes received, room is 536; a piece of 600 adds 536 bytes and sets overflow.
    const std::size_t room = static_cast<std::size_t>(size) - received.size();
    received.append(piece.substr(0, room));
    if (piece.size() > room) {
      overflow = true;
      return false;
    }
    return true;
  };

  auto sent = client.Send(token, request, onHead, onData);
  // Without a head there is nothing to judge. A Send that reports success without having called
  // onHead is treated as a transport failure.
  if (!headSeen) {
    return Make(failureCode(token, sent ? Error(qorv::codes::kTransportFailed) : sent.error()), since());
  }
  // The verdict and the overflow flag are read before Send's own outcome, because a callback that
  // stops the reading makes Send report success.
  if (verdict) {
    verdict->duration = since();
    return *verdict;
  }
  const auto got = static_cast<std::int64_t>(received.size());
  if (overflow) return Make(codes::kInvalidResponse, since());
  if (!sent) {
    if (sent.error().Has(qorv::codes::kBodyIncomplete)) return Make(codes::kIncompleteBody, since(), got);
    return Make(codes::kBodyInterrupted, since(), got);
  }
  if (got < size) return Make(codes::kIncompleteBody, since(), got);
  // The texts are compared as they are, so the announced digest must be written in the same form
  // as Sha256Hex gives. A mismatch is kept apart from other failures because ProbeEndpoints lets
  // it veto the backup.
  const bool match = Sha256Hex(received) == announced;
  return Make(match ? codes::kVerified : codes::kHashMismatch, since(), size);
}

Result BlockedSite(const Token& token, HttpClient& client, const std::string& url) {
  const auto start = Clock::now();
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return Make(codes::kInvalidRequest);
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent",
                      "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
                      "Chrome/129.0.0.0 Mobile Safari/537.36"},
                     {"Accept", "text/html"},
                     {"Accept-Encoding", "identity"},
                     {"Cache-Control", "no-store"}};
  bool headSeen = false;
  int status = 0;
  std::int64_t got = 0;
  auto onHead = [&](const HttpResponse& r) {
    headSeen = true;
    status = r.status;
    return status == 200;
  };
  auto onData = [&](std::string_view piece) {
    // The count is capped, and reaching the cap ends the reading: 60000 bytes plus a piece of
    // 16384 gives 65536, not 76384.
    got = std::min<std::int64_t>(kBackupMaxBytes, got + static_cast<std::int64_t>(piece.size()));
    return got < kBackupMaxBytes;
  };
  auto sent = client.Send(token, request, onHead, onData);
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(Clock::now() - start);
  if (!headSeen) return Make(failureCode(token, sent ? Error(qorv::codes::kTransportFailed) : sent.error()), elapsed);
  if (status != 200) return Make(codes::kHttpFailed, elapsed);
  // Enough bytes verify the site whatever Send returned, so a connection that breaks after 32768
  // bytes still counts. Below that, Send's outcome tells a short page from a broken one.
  if (got >= kBackupMinBytes) return Make(codes::kVerifiedBackup, elapsed, got);
  return Make(sent ? codes::kIncompleteBody : codes::kBodyInterrupted, elapsed, got);
}

Result BlockedSiteRace(const Token& token, HttpClient& client, const std::vector<std::string>& urls) {
  if (urls.empty()) return Make(codes::kProbeUnavailable);
  CancelSource race(token);
  const Token raceToken = race.GetToken();
  auto outcomes = std::make_shared<Outcomes<Result>>();
  TaskGroup tasks;
  for (std::size_t j = 0; j < urls.size(); ++j) {
    tasks.Spawn([&client, url = urls[j], j, raceToken, outcomes] {
      if (raceToken.SleepFor(kSiteStagger * static_cast<int>(j))) {
        outcomes->Push(Make(codes::kCancelled));
        return;
      }
      outcomes->Push(BlockedSite(raceToken, client, url));
    });
  }
  // Results are taken whether or not the caller's token ended: every task
  // reports once, promptly after a cancellation.
  Result last = Make(codes::kProbeUnavailable);
  for (std::size_t received = 0; received < urls.size(); ++received) {
    // Waiting on a default token means that only an item ends the wait. The dereference below
    // relies on each task pushing exactly one result, to match the number of rounds.
    auto r = outcomes->Pop(Token());
    last = std::move(*r);
    if (last.Verified()) break;
  }
  race.Cancel();
  tasks.Wait(kJoinLimit);
  return last;
}

int HedgedRace(const Token& token, int count, std::chrono::nanoseconds timeout, const SlotCheck& check,
               const SlotResult& onResult, const SlotStart& onStart) {
  if (count <= 0) return -1;
  CancelSource race = CancelSource::WithTimeout(token, timeout);
  const Token raceToken = race.GetToken();
  auto outcomes = std::make_shared<Outcomes<std::pair<int, Result>>>();
  // Pop sleeps on a condition variable that knows nothing of the token, so without this hook the
  // end of the race's time would go unnoticed until some slot reported.
  auto wake = WakeOnCancel(raceToken, outcomes);
  TaskGroup tasks;
  for (int i = 0; i < count; ++i) {
    tasks.Spawn([&check, &onStart, i, raceToken, outcomes] {
      if (raceToken.SleepFor(SlotDelay(i))) {
        outcomes->Push({i, Make(codes::kCancelled)});
        return;
      }
      if (onStart) onStart(i);
      outcomes->Push({i, check(raceToken, i)});
    });
  }
  int winner = -1;
  for (int received = 0; received < count; ++received) {
    auto outcome = outcomes->Pop(raceToken);
    if (!outcome) break;  // the race's time is up
    auto& [slot, result] = *outcome;
    // A cancelled slot ends the race only if the race itself is over, and is then not reported. A
    // check that gives this code while the race still runs counts as an ordinary failed slot.
    if (result.code == codes::kCancelled && raceToken.Cancelled()) break;
    if (onResult) onResult(slot, result);
    if (result.Verified()) {
      winner = slot;
      break;
    }
  }
  race.Cancel();
  wake.Reset();
  tasks.Wait(kJoinLimit);
  return winner;
}

Result ProbeEndpoints(const Token& token, const std::vector<std::string>& urls, std::chrono::nanoseconds timeout,
                      const BackupCheck& backup, bool busyCountsAsFailure, const EndpointCheck& check) {
  const std::size_t n = std::min<std::size_t>(urls.size(), 2);
  if (n == 0 && !backup) return Make(codes::kProbeUnavailable);

  CancelSource endpoints = CancelSource::WithTimeout(token, timeout);
  const Token t = endpoints.GetToken();
  // The backup's token is a child of the endpoints' token: the time limit ends both, while a veto
  // can cancel the backup and leave the other endpoint running.
  CancelSource backupSource(t);
  const Token b = backupSource.GetToken();
  struct Outcome {
    bool isBackup = false;
    std::optional<Result> result;  // none: the endpoint never ran
  };
  auto outcomes = std::make_shared<Outcomes<Outcome>>();
  auto wake = WakeOnCancel(t, outcomes);
  TaskGroup tasks;
  for (std::size_t i = 0; i < n; ++i) {
    tasks.Spawn([&check, url = urls[i], i, t, outcomes] {
      if (i == 1 && t.SleepFor(kSecondEndpointDelay)) {
        outcomes->Push({false, std::nullopt});
        return;
      }
      outcomes->Push({false, check(t, url)});
    });
  }

  // The backup waits for a third of the timeout, at most 1.5 s: 3 s gives 1 s, and 6 s gives 1.5 s
  // instead of 2 s. Without endpoints it is due at once.
  const auto backupAt =
      Clock::now() + (n == 0 ? nanoseconds(0) : std::min<nanoseconds>(timeout / 3, kBackupDelayCap));
  bool backupStarted = false, stop = false;
  auto startBackup = [&] {
    if (!backup || backupStarted || stop) return;
    backupStarted = true;
    tasks.Spawn([&backup, b, outcomes] { outcomes->Push({true, backup(b)}); });
  };

  std::size_t pending = n;
  std::optional<Result> last, kept;
  std::optional<Result> answer;
  while (!answer) {
    // Once all endpoints have failed there is no point in waiting for the timer. The loop ends if
    // the backup cannot run or has already reported; otherwise it goes on to wait for the backup.
    if (pending == 0) {
      startBackup();
      if (!backupStarted || kept) break;
    }
    std::optional<Clock::time_point> until;
    // The time limit is set only while the backup can still start. Were it kept afterwards, it
    // would lie in the past, and Pop would return at once over and over.
    if (!backupStarted && !stop && backup) until = backupAt;
    auto outcome = outcomes->Pop(t, until);
    // Once T has ended, what its tasks still report is only their
    // cancellation: the time is up.
    if (t.Cancelled() && !(outcome && outcome->result && outcome->result->Verified())) {
      // The duration is the configured timeout, not a measured time, also when it was the caller's
      // token that ended.
      answer = Make(codes::kTimeout, timeout);
      break;
    }
    if (!outcome) {
      startBackup();  // the backup timer
      continue;
    }
    Result r = outcome->result.value_or(Result{});
    // A backup may have verified and queued its result just before the veto cancelled it; the test
    // of stop keeps that result from winning.
    if (r.Verified() && !(outcome->isBackup && stop)) {
      answer = r;
      break;
    }
    if (outcome->isBackup) {
      kept = r;
      continue;
    }
    // The veto covers only the backup. The loop keeps waiting for the other endpoint, which can
    // still verify and win.
    if (r.code == codes::kHashMismatch || (!busyCountsAsFailure && r.Busy())) {
      stop = true;
      backupSource.Cancel();
      kept = r;
    }
    --pending;
    last = r;
  }
  // The latest endpoint result goes before the kept one, so a backup's failure is returned only
  // when there were no endpoints.
  if (!answer) answer = last ? *last : kept ? *kept : Make(codes::kProbeUnavailable);
  endpoints.Cancel();
  wake.Reset();
  tasks.Wait(kJoinLimit);
  return *answer;
}

}  // namespace qorv::selection
