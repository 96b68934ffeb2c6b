// Signing in: e-mail code, e-mail and password, Telegram, TV approval.
#include <algorithm>

#include "app/service.h"
#include "base/error_codes.h"
#include "app/web_url.h"
#include "base/json_record.h"

namespace qorv::app {
namespace {

// Obtains a session by e-mail code, password or Telegram, and approves a TV's pairing code with a
// chosen subscription. The three sign-in paths hand the new tokens to the log as secrets and then
// meet in signedIn(), which resets the pending sign-in state and starts the refresh. An e-mail
// code needs requestCode() before verifyCode(). A Telegram flow begins in telegramStart(), and its
// result arrives by polling, from the clipboard or by a direct call, always ending in
// telegramFinish(). The pending challenge, the flow and the notice are shared between tasks under
// mu_, which is released before network calls and changed().
constexpr auto kRegisterDeadline = std::chrono::seconds(30);
constexpr auto kPollRequestDeadline = std::chrono::seconds(15);
constexpr auto kFinishDeadline = std::chrono::seconds(30);
// A Telegram flow's pace and life, on the Service's clock.
constexpr auto kTelegramPoll = std::chrono::seconds(2);
// Ten minutes. With a poll every 2 seconds that leaves room for at most about 300 polls in one
// flow.
constexpr auto kTelegramDeadline = std::chrono::seconds(600);
constexpr auto kClipboardPoll = std::chrono::milliseconds(700);
constexpr std::size_t kMaxClipboardText = 2048;

// Success without a value, as opposed to std::unexpected, which carries an error.
CommandResult Nothing() { return std::optional<json::Value>(); }

}  // namespace

// Asks for a code and remembers the challenge it belongs to. The only local check on the address
// is for an '@' after trimming; a failed request leaves an earlier challenge in place.
CommandResult Service::requestCode(const Token& t, const std::string& email) {
  const std::string address = TrimSpace(email);
  if (address.find('@') == std::string::npos) return std::unexpected(MakeUserError(codes::kInvalidEmail));
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto challenge = (*c)->RequestEmailCode(t, address, language());
  if (!challenge) return std::unexpected(challenge.error());
  {
    std::lock_guard lock(mu_);
    // The challenge and its address are written under one lock, so verifyCode() can't pair a new
    // challenge with an old address.
    emailChallenge_ = challenge->challengeId;
    emailForChallenge_ = address;
  }
  // A zero or negative delay from the service becomes 60 seconds; a positive one, such as 30, is
  // passed on unchanged.
  const std::int64_t resend = challenge->resendAfter > 0 ? challenge->resendAfter : 60;
  return json::Writer().Put("resendAfter", resend).Put("email", address).Take();
}

CommandResult Service::verifyCode(const Token& t, const std::string& code) {
  std::string challenge, address;
  {
    // Copies both values so that the lock isn't held during the network request.
    std::lock_guard lock(mu_);
    challenge = emailChallenge_;
    address = emailForChallenge_;
  }
  // Empty until requestCode() has succeeded, and again after signedIn() clears it, so a code can't
  // be checked without a pending challenge.
  if (challenge.empty()) return std::unexpected(MakeUserError(codes::kInvalidCode));
  std::string digits;
  for (char ch : code) {
    // Drops the separators people type or paste: "123-456" and "123 456" both become "123456".
    // Other characters are kept and sent as they are.
    if (ch != ' ' && ch != '-') digits.push_back(ch);
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto session = (*c)->VerifyEmailCode(t, challenge, address, digits);
  if (!session) return std::unexpected(session.error());
  // Both tokens are registered with the log before signedIn() starts background work that could
  // write to it.
  log_->AddSecret(session->accessToken);
  log_->AddSecret(session->refreshToken);
  signedIn();
  return Nothing();
}

CommandResult Service::passwordLogin(const Token& t, const std::string& email, const std::string& password) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto session = (*c)->EmailLogin(t, email, password);
  if (!session) return std::unexpected(session.error());
  log_->AddSecret(session->accessToken);
  log_->AddSecret(session->refreshToken);
  signedIn();
  return Nothing();
}

// The common end of each sign-in. When it is reached from telegramFinish() the flow has already
// been taken out, so telegramCancel() finds nothing to do; after an e-mail or password sign-in it
// stops a Telegram flow still waiting.
void Service::signedIn() {
  // A new account owns the state from here on; work still running for the
  // previous one must not write into it.
  ++epoch_;
  {
    std::lock_guard lock(mu_);
    emailChallenge_.clear();
    emailForChallenge_.clear();
  }
  telegramCancel();
  // Registration runs in the background and its result is dropped, so a slow or failed call
  // neither delays nor undoes the sign-in.
  spawn([this] {
    auto deadline = CancelSource::WithTimeout(lifetimeToken_, kRegisterDeadline);
    if (auto c = client()) (void)(*c)->RegisterDevice(deadline.GetToken(), opts_.Device.Model, opts_.Device.OSVersion);
  });
  startRefresh();
  changed();
}

CommandResult Service::telegramStart(const Token& t) {
  // The challenge goes out with the start request, while the verifier stays in the flow until
  // telegramFinish() exchanges the code.
  auto pair = MakePkcePair();
  if (!pair) return std::unexpected(pair.error());
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto started = (*c)->OIDCStart(t, pair->challenge);
  if (!started) return std::unexpected(started.error());
  // The authorization address goes to the browser; anything but https would
  // let a tampered answer send the user somewhere in the clear.
  if (!NormalizeWebURL(started->authorizationUrl).value_or("").starts_with("https://")) {
    return std::unexpected(Error::Typed(ErrorDomain::kApi, codes::kServerFailure, "bad_authorization_url", 0,
                                        "server_failure: authorization address is not https"));
  }
  log_->AddSecret(pair->verifier);

  auto flow = std::make_shared<TelegramFlow>();
  flow->verifier = pair->verifier;
  flow->started = clock_.Now();
  // The flow's source hangs below lifetimeToken_, so shutting the Service down ends the flow,
  // while cancelling the flow leaves the rest running.
  flow->cancel = CancelSource(lifetimeToken_);
  flow->authURL = started->authorizationUrl;
  flow->polling = !started->pollToken.empty();
  const Token flowToken = flow->cancel.GetToken();
  std::shared_ptr<TelegramFlow> previous;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock leaves one current flow. The replaced one is cancelled after the
    // lock is released, which ends its poller or watcher.
    previous = std::exchange(telegram_, flow);
  }
  if (previous) previous->cancel.Cancel();
  changed();

  if (auto opened = openHttps(flow->authURL); !opened) return std::unexpected(opened.error());

  // With a poll token the service is asked for the code; without one the clipboard is watched, if
  // a reader was supplied. With neither, the flow waits for telegramFinish() to be called or for
  // its deadline.
  if (flow->polling) {
    spawn([this, flow, flowToken, poll = started->pollToken] { pollTelegram(flow, flowToken, poll); });
  } else if (opts_.ReadClipboard) {
    spawn([this, flowToken] { watchClipboard(flowToken); });
  }
  // The flow's own end (deadline or cancellation) takes it off the View. The
  // deadline is kept by sleeping on the clock rather than by the token, so
  // that it follows the clock the Service was given.
  spawn([this, flow, flowToken, deadline = clock_.Steady() + kTelegramDeadline] {
    // SleepUntil gives false when the deadline is reached, and the flow must then be cancelled to
    // stop its other task. When it gives true, the token was cancelled already.
    if (!clock_.SleepUntil(flowToken, deadline)) flow->cancel.Cancel();
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      // A newer start may have replaced this flow, or telegramFinish() may have taken it.
      // Comparing pointers keeps an old timer from removing its successor.
      if (telegram_ == flow) {
        telegram_.reset();
        removed = true;
      }
    }
    if (removed) changed();
  });
  return Nothing();
}

void Service::setNotice(const Error& e) {
  {
    std::lock_guard lock(mu_);
    notice_ = userError(e);
  }
  changed();
}

void Service::pollTelegram(std::shared_ptr<TelegramFlow> flow, Token flowToken, std::string pollToken) {
  // Sleeping comes first, so the first request goes out two seconds after the start. Cancelling
  // the flow ends the sleep and the loop.
  while (!clock_.SleepFor(flowToken, kTelegramPoll)) {
    auto c = client();
    if (!c) return;
    auto deadline = CancelSource::WithTimeout(flowToken, kPollRequestDeadline);
    auto code = (*c)->OIDCPoll(deadline.GetToken(), pollToken);
    // The flow may have been finished or cancelled while the request was under way; its answer is
    // then dropped without a notice.
    if (flowToken.Cancelled()) return;
    if (!code) {
      // kInvalidCode ends the flow and tells the user. Other errors, such as a lost connection or
      // the 15-second timeout, are retried on the next round.
      if (ApiCode(code.error()) == codes::kInvalidCode) {
        flow->cancel.Cancel();
        setNotice(MakeUserError(codes::kTelegramFlowMissing));
        return;
      }
      continue;
    }
    // An empty code in a successful answer means there is nothing to exchange yet.
    if (code->empty()) continue;
    // Built on lifetimeToken_ rather than flowToken, because telegramFinish() cancels the flow
    // before the exchange and would otherwise cancel its own request.
    auto finish = CancelSource::WithTimeout(lifetimeToken_, kFinishDeadline);
    if (auto r = telegramFinish(finish.GetToken(), *code); !r) setNotice(r.error());
    return;
  }
}

void Service::watchClipboard(Token flowToken) {
  // What is on the clipboard already was put there before the flow began.
  std::string remembered = TrimSpace(opts_.ReadClipboard());
  const std::string host = webHost();
  while (!clock_.SleepFor(flowToken, kClipboardPoll)) {
    const std::string text = TrimSpace(opts_.ReadClipboard());
    // Text of exactly 2048 bytes is still examined; longer text is skipped without being parsed.
    if (text == remembered || text.size() > kMaxClipboardText) continue;
    // Checked here first so that unrelated copied text is merely remembered. Handing it straight
    // to telegramFinish() would raise a notice for each such copy.
    if (!TelegramCallbackCode(text, false, host)) {
      remembered = text;
      continue;
    }
    auto finish = CancelSource::WithTimeout(lifetimeToken_, kFinishDeadline);
    if (auto r = telegramFinish(finish.GetToken(), text); !r) setNotice(r.error());
    return;
  }
}

CommandResult Service::telegramFinish(const Token& t, const std::string& text) {
  // Parsed before the flow is taken, so a mistyped link returns an error and leaves the flow
  // waiting for another attempt.
  auto code = TelegramCallbackCode(text, true, webHost());
  if (!code) return std::unexpected(MakeUserError(codes::kTelegramLinkInvalid));
  std::shared_ptr<TelegramFlow> flow;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer under the lock settles a race between the poller, the watcher and a
    // direct call: one gets the flow, the others get kTelegramFlowMissing, and the verifier is
    // used once.
    flow = std::move(telegram_);
    telegram_.reset();
  }
  if (!flow) return std::unexpected(MakeUserError(codes::kTelegramFlowMissing));
  flow->cancel.Cancel();
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto session = (*c)->OIDCExchange(t, *code, flow->verifier);
  // Done whether or not the exchange worked, since the flow is gone and its verifier won't be used
  // again.
  log_->ForgetSecret(flow->verifier);
  if (!session) {
    changed();
    if (ApiCode(session.error()) == codes::kInvalidCode) return std::unexpected(MakeUserError(codes::kTelegramCodeExpired));
    return std::unexpected(session.error());
  }
  log_->AddSecret(session->accessToken);
  log_->AddSecret(session->refreshToken);
  signedIn();
  return Nothing();
}

CommandResult Service::telegramReopen() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (telegram_) url = telegram_->authURL;
  }
  // The address is empty when no flow is current. Reopening uses the stored address and neither
  // creates a new verifier nor extends the deadline.
  if (url.empty()) return std::unexpected(MakeUserError(codes::kTelegramFlowMissing));
  if (auto r = openHttps(url); !r) return std::unexpected(r.error());
  return Nothing();
}

void Service::telegramCancel() {
  std::shared_ptr<TelegramFlow> flow;
  {
    std::lock_guard lock(mu_);
    flow = std::move(telegram_);
    telegram_.reset();
  }
  // Calling this without a flow is harmless and triggers no changed().
  if (!flow) return;
  flow->cancel.Cancel();
  changed();
}

CommandResult Service::tvPairingInfo(const Token& t, const std::string& code) {
  auto normal = NormalizeTVCode(code);
  if (!normal) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto info = (*c)->TVPairingInfo(t, *normal);
  if (!info) {
    // For a pairing code, kConfigRevoked is reported as an expired TV code, here and in
    // tvPairingApprove(), so the user isn't told about a configuration.
    if (ApiCode(info.error()) == codes::kConfigRevoked) return std::unexpected(MakeUserError(codes::kTvCodeExpired));
    return std::unexpected(info.error());
  }
  return json::Writer()
      .Put("user_code", info->userCode)
      .Put("device_model", info->deviceModel)
      .Put("expires_in", info->expiresIn)
      .Take();
}

CommandResult Service::tvPairingApprove(const Token& t, const std::string& code, const std::string& subscriptionId) {
  auto normal = NormalizeTVCode(code);
  // Approval needs a subscription as well as a well-formed code; either one missing is refused
  // before a client is requested.
  if (!normal || subscriptionId.empty()) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto c = client();
  if (!c) return std::unexpected(c.error());
  if (auto r = (*c)->TVPairingApprove(t, *normal, subscriptionId); !r) {
    if (ApiCode(r.error()) == codes::kConfigRevoked) return std::unexpected(MakeUserError(codes::kTvCodeExpired));
    return std::unexpected(r.error());
  }
  return Nothing();
}

}  // namespace qorv::app
