// WinHTTP in asynchronous mode, driven step by step from the caller's thread.
//
// Why asynchronous: a synchronous WinHTTP call can only be interrupted by
// closing its handle from another thread while the call still uses it, and
// the call may then touch a handle value that is already gone. Here every
// WinHTTP call is issued by the caller's thread and returns at once; the
// status callback (on WinHTTP's threads) only records what completed and
// wakes the caller. The caller waits in slices of at most 100 ms, and the
// token's cancel callback wakes it at once. To stop (cancel, a limit of
// ours, a callback returning false) the caller closes the request handle
// itself and waits for WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, WinHTTP's
// promise that no callback for the request follows; only then does the
// request's state go away.
#include "api/windows/winhttp_exchange.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/wide.h"

namespace qorv::api::winhttp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

static_assert(ERROR_WINHTTP_TIMEOUT == 12002 && ERROR_WINHTTP_NAME_NOT_RESOLVED == 12007 &&
                  ERROR_WINHTTP_OPERATION_CANCELLED == 12017 && ERROR_WINHTTP_CANNOT_CONNECT == 12029 &&
                  ERROR_WINHTTP_SECURE_FAILURE == 12175,
              "the portable error table assumes these numbers");

constexpr auto kSlice = 100ms;
constexpr auto kCloseWait = 5s;
constexpr DWORD kReadChunk = 64 * 1024;

struct Ctx {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Ctx> self;  // keeps the state alive until HANDLE_CLOSING
  HCERTSTORE extraRoots = nullptr;
  std::wstring serverName;
  // Guarded by mu:
  bool connected = false;
  bool handshakeDone = false;
  bool requestSent = false;  // the request is on the wire: it may have taken effect
  bool sendDone = false;
  Clock::time_point sentAt{};
  bool headersReady = false;
  bool dataReady = false;
  DWORD available = 0;
  bool readDone = false;
  DWORD readBytes = 0;
  bool failed = false;
  DWORD error = 0;
  bool certRejected = false;
  bool closeIssued = false;  // by the caller or the certificate check, once
  bool closing = false;
};

// The server's chain against the system's roots plus our extra ones, and
// its name against the host we asked for. Runs before WinHTTP writes the
// request, so a rejected server never sees a byte of it.
bool VerifyServer(HINTERNET request, Ctx* c) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = CertGetCertificateChain(nullptr, cert, nullptr, c->extraRoots, &para, 0, nullptr, &chain) && chain;
  if (ok) {
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.pwszServerName = c->serverName.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // An unknown root is let through here and judged just below: it must
    // be one of the extra certificates, never any other.
    policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
    const DWORD untrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
    if (ok && (chain->TrustStatus.dwErrorStatus & untrusted) != 0) {
      ok = false;
      if (chain->cChain >= 1 && chain->rgpChain[0]->cElement >= 1) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(c->extraRoots, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
        if (found) {
          ok = true;
          CertFreeCertificateContext(found);
        }
      }
    }
  }
  if (chain) CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
  return ok;
}

void CALLBACK OnStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* c = reinterpret_cast<Ctx*>(context);
  if (!c) return;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && c->extraRoots && !VerifyServer(h, c)) {
    bool close = false;
    {
      std::lock_guard lock(c->mu);
      c->certRejected = true;
      close = !c->closeIssued;
      c->closeIssued = true;
    }
    c->cv.notify_all();
    // Closing here, before the callback returns, is what keeps the request
    // from being written to a server we do not trust.
    if (close) WinHttpCloseHandle(h);
    return;
  }
  std::shared_ptr<Ctx> last;  // released outside the lock
  {
    std::lock_guard lock(c->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        c->connected = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        c->connected = true;
        c->handshakeDone = true;
        break;
      // The answer's time starts once the request is written. Wine signals
      // the send complete only after it has read the answer's headers, so
      // REQUEST_SENT, which both give as soon as the bytes are out, starts it.
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        c->connected = c->handshakeDone = true;
        if (!c->requestSent) c->sentAt = Clock::now();
        c->requestSent = true;
        if (status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE) c->sendDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c->headersReady = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c->available = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
        c->dataReady = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->readBytes = length;
        c->readDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c->failed = true;
        c->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        c->closing = true;
        last = std::move(c->self);
        break;
      default:
        return;
    }
  }
  c->cv.notify_all();
}

std::string Narrow(const std::wstring& w) {
  // WinHTTP widens header bytes one to one; narrowing restores them.
  std::string out;
  out.reserve(w.size());
  for (wchar_t ch : w) out += ch < 256 ? static_cast<char>(ch) : '?';
  return out;
}

}  // namespace

HCERTSTORE LoadPemStore(const std::string& path, std::string* error) {
  auto text = fs::ReadFile(fs::Path(base::Widen(path)), 4u << 20);
  if (!text) {
    *error = "ca file: " + text.error().Text();
    return nullptr;
  }
  auto certs = wire::SplitPem(*text);
  if (!certs) {
    *error = "ca file: " + certs.error().Text();
    return nullptr;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) {
    *error = "ca file: cannot create a certificate store";
    return nullptr;
  }
  for (const auto& der : *certs) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
      CertCloseStore(store, 0);
      *error = "ca file: a certificate does not parse";
      return nullptr;
    }
  }
  return store;
}

ExchangeOutcome Exchange(HINTERNET session, const Token& token, const wire::UrlParts& url, const std::string& method,
                         const std::string& headerBlock, const std::string& body, const ExchangeOptions& options,
                         const ExchangeLimits& limits, const std::function<bool(const wire::RawHead&)>& onHead,
                         const std::function<bool(std::string_view)>& onData) {
  ExchangeOutcome out;
  auto failWith = [&](wire::FailureKind kind, std::string detail) {
    out.ok = false;
    out.kind = kind;
    out.detail = std::move(detail);
    return out;
  };
  auto lastError = [](const char* what) { return std::string(what) + ": " + wire::WinHttpErrorText(GetLastError()); };

  Handle connect(WinHttpConnect(session, base::Widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connect) return failWith(wire::KindOfWinHttpError(GetLastError()), lastError("connect handle"));
  HINTERNET request = WinHttpOpenRequest(connect.get(), base::Widen(method).c_str(), base::Widen(url.target).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         url.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return failWith(wire::KindOfWinHttpError(GetLastError()), lastError("request handle"));

  auto c = std::make_shared<Ctx>();
  c->self = c;
  c->extraRoots = options.extraRoots;
  c->serverName = base::Widen(url.host);
  DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(c.get());
  // Closes the request once and waits for WinHTTP to let go of it.
  auto closeRequest = [&] {
    std::unique_lock lock(c->mu);
    if (!c->closeIssued) {
      c->closeIssued = true;
      lock.unlock();
      WinHttpCloseHandle(request);
      lock.lock();
    }
    c->cv.wait_for(lock, kCloseWait, [&] { return c->closing; });
  };
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue) ||
      WinHttpSetStatusCallback(request, &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    auto e = lastError("request setup");
    c->self.reset();  // no callback will come for a handle without one
    WinHttpCloseHandle(request);
    return failWith(wire::FailureKind::kOther, e);
  }

  // Settings; a refused one is a failure rather than a request that quietly
  // behaves otherwise.
  auto setDword = [&](DWORD option, DWORD value) { return WinHttpSetOption(request, option, &value, sizeof value) != FALSE; };
  bool set = setDword(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER) &&
             setDword(WINHTTP_OPTION_DISABLE_FEATURE,
                      WINHTTP_DISABLE_REDIRECTS | (options.keepAlive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE));
  // HTTP/2 and decompression need Windows 10 1607 / 8.1; an older system
  // simply speaks HTTP/1.1, which the callers accept.
  if (set && options.http2) setDword(WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
  if (set && options.decompress) set = setDword(WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);
  // With extra roots WinHTTP's own check would refuse their chains; the
  // unknown-root check alone moves to VerifyServer, which decides before
  // the request is written. Name, dates and usage stay WinHTTP's too.
  if (set && options.extraRoots) set = setDword(WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  if (set && options.proxyUser) {
    set = WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                base::Widen(*options.proxyUser).c_str(), base::Widen(*options.proxyPassword).c_str(),
                                nullptr) != FALSE;
  }
  auto ms = [](auto d) { return static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count())); };
  const auto overall = limits.overallBy - limits.start;
  // WinHTTP's own limits are a backstop; the waits below enforce the phases.
  if (set) set = WinHttpSetTimeouts(request, ms(limits.dial), ms(limits.dial), ms(overall), ms(overall)) != FALSE;
  if (set && !headerBlock.empty()) {
    const std::wstring block = base::Widen(headerBlock);
    set = WinHttpAddRequestHeaders(request, block.c_str(), static_cast<DWORD>(block.size()),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) != FALSE;
  }
  if (!set) {
    auto e = lastError("request options");
    closeRequest();
    return failWith(wire::FailureKind::kOther, e);
  }

  auto wake = c;  // the token's callback only wakes the waiting thread
  auto reg = token.OnCancel([wake] {
    std::lock_guard lock(wake->mu);
    wake->cv.notify_all();
  });

  enum class Wait { kReady, kFailed, kCancelled, kTimedOut };
  const char* timeoutWhat = "";
  auto waitFor = [&](auto ready) {
    std::unique_lock lock(c->mu);
    for (;;) {
      if (c->failed || c->certRejected || c->closing) return Wait::kFailed;
      if (ready()) return Wait::kReady;
      if (token.Cancelled()) return Wait::kCancelled;
      auto limit = limits.overallBy;
      timeoutWhat = "the request's overall time limit passed";
      if (!c->connected && limits.start + limits.dial < limit) {
        limit = limits.start + limits.dial;
        timeoutWhat = "connection timed out";
      } else if (!c->handshakeDone && limits.start + limits.dial + limits.tlsAllowance < limit) {
        limit = limits.start + limits.dial + limits.tlsAllowance;
        timeoutWhat = "TLS handshake timed out";
      } else if (c->requestSent && !c->headersReady && c->sentAt + limits.headerTimeout < limit) {
        limit = c->sentAt + limits.headerTimeout;
        timeoutWhat = "timed out waiting for the answer's headers";
      }
      const auto now = Clock::now();
      if (now >= limit) return Wait::kTimedOut;
      c->cv.wait_until(lock, std::min(limit, now + kSlice));
    }
  };
  // Ends the exchange after a wait that did not get what it waited for.
  auto stop = [&](Wait w) {
    {
      std::lock_guard lock(c->mu);
      out.written = out.written || c->requestSent;
    }
    closeRequest();
    std::lock_guard lock(c->mu);
    if (w == Wait::kCancelled) {
      out.cancelled = true;
      return failWith(wire::FailureKind::kCancelled, token.Err().Text());
    }
    if (w == Wait::kTimedOut) return failWith(wire::FailureKind::kTimeout, timeoutWhat);
    if (c->certRejected) return failWith(wire::FailureKind::kTls, "server certificate not trusted");
    if (c->failed) return failWith(wire::KindOfWinHttpError(c->error), wire::WinHttpErrorText(c->error));
    return failWith(wire::FailureKind::kOther, "request closed");
  };
  auto syncFailure = [&](const char* what) {
    const DWORD e = GetLastError();
    {
      std::lock_guard lock(c->mu);
      out.written = out.written || c->requestSent;
    }
    closeRequest();
    return failWith(wire::KindOfWinHttpError(e), std::string(what) + ": " + wire::WinHttpErrorText(e));
  };

  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), contextValue)) {
    return syncFailure("send");
  }
  if (auto w = waitFor([&] { return c->sendDone; }); w != Wait::kReady) return stop(w);
  out.written = true;
  if (!WinHttpReceiveResponse(request, nullptr)) return syncFailure("receive");
  if (auto w = waitFor([&] { return c->headersReady; }); w != Wait::kReady) return stop(w);

  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return syncFailure("answer headers");
  }
  raw.resize(size / sizeof(wchar_t));
  auto head = wire::ParseRawHeaders(Narrow(raw));
  if (!head) {
    closeRequest();
    return failWith(wire::FailureKind::kProtocol, head.error().Text());
  }
  out.headDelivered = true;
  if (!onHead(*head)) {
    out.stoppedByCaller = true;
    out.ok = true;
    closeRequest();
    return out;
  }
  // Decompressed bodies no longer match the announced length.
  const bool bodless = method == "HEAD" || head->status == 204 || head->status == 304 || head->status < 200;
  const auto announced = options.decompress || bodless ? std::nullopt : wire::ContentLength(head->headers);

  std::string buffer;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      c->dataReady = false;
      c->available = 0;
    }
    if (!WinHttpQueryDataAvailable(request, nullptr)) return syncFailure("body");
    if (auto w = waitFor([&] { return c->dataReady; }); w != Wait::kReady) return stop(w);
    DWORD available = 0;
    {
      std::lock_guard lock(c->mu);
      available = c->available;
      c->readDone = false;
      c->readBytes = 0;
    }
    if (available == 0) break;
    buffer.resize(std::min(available, kReadChunk));
    if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) return syncFailure("body");
    if (auto w = waitFor([&] { return c->readDone; }); w != Wait::kReady) return stop(w);
    DWORD got = 0;
    {
      std::lock_guard lock(c->mu);
      got = c->readBytes;
    }
    if (got == 0) break;
    out.bodyBytes += got;
    if (!onData(std::string_view(buffer.data(), got))) {
      out.stoppedByCaller = true;
      out.ok = true;
      closeRequest();
      return out;
    }
  }
  closeRequest();
  if (announced && out.bodyBytes < *announced) {
    out.bodyIncomplete = true;
    return failWith(wire::FailureKind::kProtocol, "body ended before its announced length");
  }
  out.ok = true;
  return out;
}

}  // namespace qorv::api::winhttp
