/*
 * Fetches the files of kFiles one after the other, checks them against their published digests and
 * renames them into place. Download marks the state as running and makes the cancel source, then
 * Run calls FetchDigest and FetchInto, which both go through Get, and reports its steps as events
 * through Apply. download_ and cancel_ are shared between threads and used under mu_, while
 * network work, file work and the change callback run with it released. What is installed is read
 * from disk at each query, not remembered.
 */
#include "geodata/manager.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/new_file.h"
#include "base/sha256_stream.h"
#include "base/time_text.h"

namespace qorv::geodata {
namespace {

// Other 3xx answers, such as 304, are not followed; Get fails on them as on any status but 200.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// clock_ is a reference, so a clock given in the options must outlive the manager.
Manager::Manager(Options options) : opts_(std::move(options)), clock_(opts_.clock ? *opts_.clock : SystemClock()) {}

Manager::Files Manager::ReadFiles() const {
  Files f;
  int counted = 0;
  std::optional<std::filesystem::file_time_type> latest;
  for (std::string_view name : kFiles) {
    const fs::Path path = opts_.dir / name;
    // Opened without following a link: a link planted in the folder is not
    // a file of ours.
    auto size = fs::FileSize(path);
    // A file of exactly 1 MiB does not count. The sizes of files that do count are added up even
    // when the other one is missing, so `bytes` can be above zero while `installed` is false.
    if (!size || *size <= kMinInstalledBytes) continue;
    ++counted;
    f.bytes += static_cast<std::int64_t>(*size);
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    if (!ec && (!latest || t > *latest)) latest = t;
  }
  f.installed = counted == kFileCount;
  if (f.installed && latest) {
    const auto sys = std::chrono::file_clock::to_sys(*latest);
    f.updatedAt = FormatUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(sys));
  }
  return f;
}

State Manager::GetState() const {
  // The disk is read before locking, so slow file access does not hold up Apply on a downloading
  // thread.
  const Files f = ReadFiles();
  State s;
  s.installed = f.installed;
  s.bytes = f.bytes;
  s.updatedAt = f.updatedAt;
  std::lock_guard lock(mu_);
  s.running = download_.Running();
  s.progress = download_.progress;
  s.error = download_.error;
  return s;
}

std::string Manager::InstalledDir() const { return ReadFiles().installed ? opts_.dir.string() : std::string(); }

// Call with mu_ released: the callback may call GetState, which locks it, and std::mutex is not
// recursive.
void Manager::Changed() const {
  if (opts_.onChange) opts_.onChange();
}

void Manager::Apply(const Event& e) {
  {
    std::lock_guard lock(mu_);
    download_ = Next(download_, e);
  }
  Changed();
}

Result<void> Manager::Download(const Token& token) {
  {
    std::lock_guard lock(mu_);
    // The check and the switch to a running phase share one lock, so of two simultaneous callers
    // just one goes on to Run.
    if (download_.Running()) return {};
    download_ = Next(download_, Event{EventKind::kStart});
    cancel_ = std::make_unique<CancelSource>(token);
  }
  Changed();
  Token mine;
  {
    std::lock_guard lock(mu_);
    mine = cancel_->GetToken();
  }
  auto result = Run(mine);
  if (result) return {};
  // A cancellation by the user (or the Service shutting down) is no failure
  // to show; a time limit that ran out is.
  const bool userCancelled = mine.Cancelled() && mine.Err().Code() == codes::kCancelled;
  // The token decides, not the returned error: Get wraps a transfer that was cut off as a download
  // failure.
  if (userCancelled) {
    Apply(Event{EventKind::kCancelled});
    return Fail(codes::kCancelled, "geo data download cancelled");
  }
  std::string_view code = result.error().Code();
  // Run answers kCancelled for a token that ran out of time too; with the user's cancellation
  // handled above, that becomes a download failure here.
  if (code != codes::kGeodataInstallFailed && code != codes::kGeodataChecksumMismatch) {
    code = codes::kGeodataDownloadFailed;
  }
  Apply(Event{EventKind::kFailed, 0, false, std::string(code)});
  return Fail(Error(code).WithCause(result.error()));
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  // This only signals. The state stays running until Download sees the token and applies the
  // event.
  if (download_.Running() && cancel_) cancel_->Cancel();
}

Result<void> Manager::Remove() {
  {
    std::lock_guard lock(mu_);
    if (download_.Running()) return Fail(Error(codes::kBadRequest, "download in progress"));
  }
  for (std::string_view name : kFiles) (void)fs::RemoveFile(opts_.dir / name);
  {
    std::lock_guard lock(mu_);
    download_.error.clear();
    download_.progress = 0;
    // Reset by hand, as no event leads back to kIdle. The file index may stay, since the next
    // start builds a new state.
    download_.phase = Phase::kIdle;
  }
  Changed();
  return {};
}

Result<void> Manager::Run(const Token& token) {
  // Done before any request, so a refused folder costs no network traffic.
  if (auto made = fs::MakePrivateDir(opts_.dir); !made) {
    return Fail(Error(codes::kGeodataInstallFailed).WithCause(made.error()));
  }
  // One file is installed before the next is fetched, so a failure on the second leaves the first
  // new and the second old.
  for (int i = 0; i < kFileCount; ++i) {
    const std::string_view name = kFiles[i];
    auto digest = FetchDigest(token, name);
    if (!digest) return Fail(digest.error());
    Apply(Event{EventKind::kDigest});
    fs::Path part = opts_.dir / name;
    // `+=` extends the name to "geoip.dat.part", in the same folder as the rename's target.
    part += ".part";
    // A ".part" left by a crash is ours to replace; a link or other file
    // planted there is removed, never written through.
    (void)fs::RemoveFile(part);
    auto written = FetchInto(token, name, part);
    if (!written) {
      (void)fs::RemoveFile(part);
      return Fail(written.error());
    }
    const bool matches = ConstantTimeEquals(*written, *digest);
    // On a mismatch Next already ends the run as failed, so the kFailed event that Download
    // applies afterwards has no effect.
    Apply(Event{EventKind::kBodyDone, 0, matches});
    if (!matches) {
      (void)fs::RemoveFile(part);
      return Fail(Error(codes::kGeodataChecksumMismatch, std::string(name) + ": digest differs from the published one"));
    }
    // A last look before the rename, so a cancellation that came after the body still leaves the
    // old file in place.
    if (token.Cancelled()) {
      (void)fs::RemoveFile(part);
      return Fail(Error(codes::kCancelled).WithCause(token.Err()));
    }
    if (auto moved = fs::Rename(part, opts_.dir / name); !moved) {
      (void)fs::RemoveFile(part);
      return Fail(Error(codes::kGeodataInstallFailed).WithCause(moved.error()));
    }
    Apply(Event{EventKind::kInstalled});
  }
  return {};
}

Result<void> Manager::Get(const Token& token, const std::string& url, const api::HttpSink& sink, bool* stopped) {
  if (!opts_.transport) return Fail(Error(codes::kGeodataDownloadFailed, "no HTTP transport"));
  std::string at = url;
  for (int hop = 0;; ++hop) {
    api::HttpRequest request;
    request.method = "GET";
    request.url = at;
    request.httpsOnly = true;
    request.caFile = opts_.caFile;
    request.dialTimeout = opts_.dialTimeout;
    request.responseHeaderTimeout = opts_.requestTimeout;
    request.overallTimeout = opts_.requestTimeout;
    // The digest is taken over the bytes as received, so a compressed body would not match the
    // published one.
    request.headers = {{"Accept-Encoding", "identity"}};
    std::optional<std::string> location;
    int status = 0;
    api::HttpSink hop_sink;
    hop_sink.onHead = [&](const api::HttpResponse& head) {
      status = head.status;
      if (IsRedirect(status)) {
        if (const std::string* l = api::FindHeader(head.headers, "Location")) location = *l;
        // Stopping at the head keeps a redirect's own body away from the caller's sink.
        return false;
      }
      if (status != 200) return false;
      return !sink.onHead || sink.onHead(head);
    };
    hop_sink.onData = sink.onData;
    hop_sink.onProgress = sink.onProgress;
    auto out = opts_.transport->Stream(token, request, hop_sink);
    if (!out.response) return Fail(Error(codes::kGeodataDownloadFailed, at).WithCause(out.response.error()));
    if (IsRedirect(status)) {
      // Hops 0 to 4 may each follow a redirect; a sixth one, met at hop 5, fails.
      if (hop >= kMaxRedirects) return Fail(Error(codes::kGeodataDownloadFailed, "too many redirects"));
      // Resolved against the address that just answered, not the first one.
      auto next = location ? RedirectTarget(at, *location) : std::nullopt;
      if (!next) {
        return Fail(Error(codes::kGeodataDownloadFailed,
                          "refused redirect from " + at + " to " + location.value_or("nowhere")));
      }
      at = std::move(*next);
      continue;
    }
    if (status != 200) {
      return Fail(Error(codes::kGeodataDownloadFailed, at + " answered http " + std::to_string(status)));
    }
    *stopped = out.stopped;
    return {};
  }
}

Result<std::string> Manager::FetchDigest(const Token& token, std::string_view name) {
  std::string text;
  api::HttpSink sink;
  sink.onData = [&](std::string_view piece) {
    // The text cannot outgrow the cap, so this does not wrap: with 4000 of 4096 bytes held, a
    // piece of 200 adds 96.
    const std::size_t room = opts_.maxDigestBytes - text.size();
    text.append(piece.substr(0, room));
    return text.size() < opts_.maxDigestBytes;
  };
  bool stopped = false;
  if (auto got = Get(token, BaseUrl() + std::string(name) + ".sha256sum", sink, &stopped); !got) {
    return Fail(got.error());
  }
  auto digest = FindDigest(text);
  if (!digest) return Fail(Error(codes::kGeodataDownloadFailed, std::string(name) + ".sha256sum holds no digest"));
  return *digest;
}

Result<std::string> Manager::FetchInto(const Token& token, std::string_view name, const fs::Path& part) {
  auto file = fs::NewFile::Create(part);
  if (!file) return Fail(Error(codes::kGeodataInstallFailed).WithCause(file.error()));
  Sha256Stream hash;
  std::uint64_t total = 0;
  std::optional<Error> failure;
  std::optional<SteadyTime> lastReport;
  api::HttpSink sink;
  sink.onData = [&](std::string_view piece) {
    // Counted before writing, so the piece that crosses the limit is not stored; exactly 256 MiB
    // still passes.
    total += piece.size();
    if (total > kMaxFileBytes) {
      failure = Error(codes::kGeodataDownloadFailed, std::string(name) + " is larger than 256 MiB");
      return false;
    }
    if (auto w = file->Write(piece); !w) {
      failure = Error(codes::kGeodataInstallFailed).WithCause(w.error());
      return false;
    }
    hash.Update(piece);
    return true;
  };
  sink.onProgress = [&](std::uint64_t received, std::optional<std::uint64_t> length) {
    // Without a length there is no share to compute, and a zero length would divide by zero.
    if (!length || *length == 0) return;
    const SteadyTime now = clock_.Steady();
    // The first report of a file passes. With later ones at 150 and 210 ms, the first is dropped
    // and the second passes.
    if (lastReport && now - *lastReport < kProgressEvery) return;
    lastReport = now;
    Apply(Event{EventKind::kProgress, static_cast<double>(received) / static_cast<double>(*length)});
  };
  bool stopped = false;
  auto got = Get(token, BaseUrl() + std::string(name), sink, &stopped);
  // Looked at before `got`, because Get does not know why the sink stopped the stream.
  if (failure) return Fail(*failure);
  if (!got) return Fail(got.error());
  // The file must be finished before the digest is returned, since Run renames it next.
  if (auto done = file->Finish(); !done) return Fail(Error(codes::kGeodataInstallFailed).WithCause(done.error()));
  return hash.FinishHex();
}

std::string Manager::BaseUrl() const { return opts_.baseUrl.empty() ? std::string(kDefaultBaseUrl) : opts_.baseUrl; }

}  // namespace qorv::geodata
