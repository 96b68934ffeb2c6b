// The command table and Dispatch.
#include <algorithm>

#include "app/commands.h"
#include "app/service.h"
#include "base/error_codes.h"
#include "app/web_url.h"

namespace qorv::app {
namespace {

// Maps command names to handlers and runs them. registerHandlers fills handlers_ through
// registerCommand, so it has to run before Dispatch can find a name. Dispatch looks up the
// handler, parses the argument bytes, calls the handler with a token limited by a deadline and
// reduces a failure to a user error. The handler decodes its argument record before it calls an
// operation of Service, and it answers with the operation's own result or with a View built
// afterwards.
constexpr auto kCommandDeadline = std::chrono::seconds(90);
// Handed to json::Parse as its nesting limit; arguments that fail to parse end in kBadRequest
// before a handler runs.
constexpr std::size_t kMaxArgumentDepth = 64;

using args::Decode;

// Cuts white space at both ends and lowers the rest: " EN\n" becomes "en", and a string of blanks
// becomes empty. The lambdas take unsigned char because std::tolower is undefined for negative
// char values, which bytes outside ASCII can have.
std::string TrimLower(std::string s) {
  const auto notSpace = [](unsigned char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // The reverse search stops at the last character to keep, and base() points just behind it, so
  // the erase removes only the tail. If nothing is left, both iterators are equal and nothing is
  // erased.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Entries must be lower case, because setLanguage compares them with lowered input. The match is
// exact: "en-US" is lowered to "en-us" and refused.
constexpr std::string_view kLanguages[] = {"ru", "en", "uk", "be", "kk", "uz", "ky",
                                           "tg", "tk", "az", "hy", "ka", "ro", "zh"};

}  // namespace

namespace args {

// A null value is not an error: Decode then leaves the record at its defaults, so "setAutoConnect"
// without arguments acts as enabled = false.
Result<json::Value> ParseArguments(std::string_view bytes) {
  if (bytes.empty() || bytes == "null") return json::Value();
  return json::Parse(bytes, {.maxDepth = kMaxArgumentDepth});
}

}  // namespace args

// emplace does not overwrite, so registering a name a second time does not replace the first
// handler.
void Service::registerCommand(std::string name, Handler handler) { handlers_.emplace(std::move(name), std::move(handler)); }

// Names come in the iteration order of handlers_.
std::vector<std::string> Service::CommandNames() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : handlers_) names.push_back(name);
  return names;
}

// An unknown name and unparsable bytes give the same kBadRequest, and in both cases no handler
// runs. The handler is called directly, so Dispatch returns only when it has finished.
CommandResult Service::Dispatch(const Token& token, std::string_view name, std::string_view bytes) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::unexpected(MakeUserError(codes::kBadRequest));
  auto parsed = args::ParseArguments(bytes);
  if (!parsed) return std::unexpected(MakeUserError(codes::kBadRequest));
  // The command's own work ends with the call; background work it starts
  // runs under the Service's token instead.
  auto deadline = CancelSource::WithTimeout(token, kCommandDeadline);
  CommandResult r = it->second(deadline.GetToken(), *parsed);
  if (!r) {
    // Errors from any layer are reduced to the code and reason of userError; other details of the
    // original error do not reach the caller.
    const UserError u = userError(r.error());
    return std::unexpected(MakeUserError(u.code, u.reason));
  }
  return r;
}

// The lowered, trimmed code is what gets stored, so readers of the setting see exactly one
// spelling from kLanguages.
CommandResult Service::setLanguage(const std::string& language) {
  const std::string code = TrimLower(language);
  if (std::find(std::begin(kLanguages), std::end(kLanguages), code) == std::end(kLanguages)) {
    return std::unexpected(MakeUserError(codes::kBadRequest));
  }
  auto saved = store_->UpdateSettings([&](store::Settings& s) { s.language = code; });
  changed();
  if (!saved) return std::unexpected(saved.error());
  return View();
}

// The normalized address is what gets opened, not the text that was passed in. If no OpenURL
// option is set, a valid address still succeeds and nothing is opened.
CommandResult Service::openURL(const std::string& url) {
  auto normal = NormalizeWebURL(url);
  if (!normal) return std::unexpected(MakeUserError(codes::kBadRequest));
  if (opts_.OpenURL) {
    if (auto r = opts_.OpenURL(*normal); !r) return std::unexpected(r.error());
  }
  // Success without a value: no state changed, so no View is built.
  return std::optional<json::Value>();
}

// Fills the command table. Rec cannot be deduced from a lambda passed as std::function, so each
// entry names its record through add.operator()<Rec>.
void Service::registerHandlers() {
  // Registers a command: its arguments are decoded into Rec before op runs.
  auto add = [this]<class Rec>(std::string name, std::function<CommandResult(const Token&, const Rec&)> op) {
    // op is moved into the stored handler, which outlives this function. Decoding happens on each
    // call, so op never sees a record that failed to decode.
    registerCommand(std::move(name), [op = std::move(op)](const Token& t, const json::Value& v) -> CommandResult {
      auto rec = Decode<Rec>(v);
      if (!rec) return std::unexpected(MakeUserError(codes::kBadRequest));
      return op(t, *rec);
    });
  };
  // This helper and the ones below are locals, so handlers capture them by value; a reference
  // would dangle once registerHandlers returns.
  auto view = [this]() -> CommandResult { return View(); };
  // A command whose operation answers nothing answers with the View built
  // after it, as the page expects of every state-changing command.
  auto viewAfter = [this](CommandResult r) -> CommandResult {
    if (!r) return r;
    // Only an empty success is replaced. An operation that returns a value of its own keeps it,
    // and an error passes through.
    if (!r->has_value()) return View();
    return r;
  };
  // Stores one setting and answers with the View; other listeners see the
  // new value with the next change.
  auto storeSetting = [this, view](const std::function<void(store::Settings&)>& change) -> CommandResult {
    // A failed save answers with its error instead of a View, so the page does not take the
    // setting for stored.
    if (auto r = store_->UpdateSettings(change); !r) return std::unexpected(r.error());
    return view();
  };

  using namespace args;
  add.operator()<None>("state", [view](const Token&, const None&) { return view(); });
  // Operations used without viewAfter decide their whole answer themselves; an empty one would
  // reach the page as empty.
  add.operator()<Email>("requestCode", [this](const Token& t, const Email& a) { return requestCode(t, a.email); });
  add.operator()<Code>("verifyCode", [this, viewAfter](const Token& t, const Code& a) { return viewAfter(verifyCode(t, a.code)); });
  add.operator()<Credentials>("passwordLogin", [this, viewAfter](const Token& t, const Credentials& a) {
    return viewAfter(passwordLogin(t, a.email, a.password));
  });
  add.operator()<None>("telegramStart", [this, viewAfter](const Token& t, const None&) { return viewAfter(telegramStart(t)); });
  add.operator()<args::Value>("telegramFinish", [this, viewAfter](const Token& t, const args::Value& a) {
    return viewAfter(telegramFinish(t, a.value));
  });
  add.operator()<None>("telegramReopen", [this](const Token&, const None&) { return telegramReopen(); });
  add.operator()<None>("telegramCancel", [this, view](const Token&, const None&) -> CommandResult {
    telegramCancel();
    return view();
  });
  add.operator()<None>("dismissNotice", [this, view](const Token&, const None&) {
    {
      // The inner scope releases mu_ before listeners are notified and the View is built.
      std::lock_guard lock(mu_);
      notice_.reset();
    }
    changed();
    return view();
  });
  add.operator()<None>("logout", [this, viewAfter](const Token& t, const None&) { return viewAfter(logout(t)); });
  add.operator()<None>("refresh", [this, view](const Token&, const None&) {
    // Answers without waiting for the load, so this View may still hold the old lists; refresh
    // announces the new ones through changed().
    startRefresh();
    return view();
  });
  add.operator()<Id>("selectSubscription", [this](const Token&, const Id& a) { return selectSubscription(a.id); });
  add.operator()<Id>("selectLocation", [this](const Token&, const Id& a) { return selectLocation(a.id); });
  // Runs apart from the command's token, so the 90-second command deadline does not apply;
  // measureLatency sets its own from the Service's lifetime token.
  add.operator()<None>("measureLatency", [this, view](const Token&, const None&) {
    // The outcome arrives with the View; a failure only ends the measurement.
    spawn([this] { (void)measureLatency(); });
    return view();
  });
  add.operator()<None>("acceptDisclosure", [storeSetting](const Token&, const None&) {
    // Can only be switched on here: the command takes no arguments, so a repeated call changes
    // nothing.
    return storeSetting([](store::Settings& s) { s.disclosureAccepted = true; });
  });
  add.operator()<None>("connect", [this, view](const Token&, const None&) -> CommandResult {
    if (auto r = connect(); !r) return std::unexpected(r.error());
    return view();
  });
  add.operator()<None>("disconnect", [this, view](const Token&, const None&) {
    disconnect();
    return view();
  });
  add.operator()<None>("plans", [this](const Token& t, const None&) { return plans(t); });
  add.operator()<args::Plan>("paymentMethods",
                             [this](const Token& t, const args::Plan& a) { return paymentMethods(t, a.planId); });
  // Fields the page leaves out arrive as empty strings; the table passes them on unchecked, and
  // judging them is up to checkout.
  add.operator()<Checkout>("checkout", [this](const Token& t, const Checkout& a) {
    return checkout(t, a.planId, a.method, a.referral, a.email);
  });
  add.operator()<None>("dismissOrder", [this, viewAfter](const Token&, const None&) { return viewAfter(dismissOrder()); });
  add.operator()<None>("devices", [this](const Token& t, const None&) { return devices(t); });
  add.operator()<Id>("revokeDevice", [this](const Token& t, const Id& a) { return revokeDevice(t, a.id); });
  add.operator()<None>("revokeAllDevices",
                       [this, viewAfter](const Token& t, const None&) { return viewAfter(revokeAllDevices(t)); });
  add.operator()<Email>("linkEmail", [this](const Token& t, const Email& a) { return requestAccountLink(t, a.email); });
  add.operator()<None>("deleteAccount",
                       [this, viewAfter](const Token& t, const None&) { return viewAfter(requestAccountDeletion(t)); });
  add.operator()<None>("orders", [this](const Token& t, const None&) { return orders(t); });
  add.operator()<Renewal>("setAutoRenew", [this, viewAfter](const Token& t, const Renewal& a) {
    return viewAfter(setAutoRenew(t, a.id, a.enabled));
  });
  add.operator()<Code>("tvInfo", [this](const Token& t, const Code& a) { return tvPairingInfo(t, a.code); });
  add.operator()<TvApproval>("tvApprove", [this](const Token& t, const TvApproval& a) {
    return tvPairingApprove(t, a.code, a.subscriptionId);
  });
  // The connection settings answer with the View built after the change.
  auto settingDone = [view](Result<void> r) -> CommandResult {
    // Turns a Result<void> into a command answer. The View is built only after success, so it
    // already contains the new setting.
    if (!r) return std::unexpected(r.error());
    return view();
  };
  // Both fields are passed on as a whole: a call that omits "domains" sends an empty list, not the
  // list stored before.
  add.operator()<Routing>("setRouting", [this, settingDone](const Token&, const Routing& a) {
    return settingDone(setRouting(a.serviceRules, a.domains));
  });
  add.operator()<Dns>("setDNS",
                      [this, settingDone](const Token&, const Dns& a) { return settingDone(setDNS(a.mode, a.custom)); });
  add.operator()<Advanced>("setAdvanced", [this, settingDone](const Token&, const Advanced& a) {
    return settingDone(setAdvanced(a.fragment, a.fragmentLength, a.fragmentInterval, a.noise));
  });
  add.operator()<Split>("setSplit", [this, settingDone](const Token&, const Split& a) {
    return settingDone(setSplit(a.enabled, a.mode, a.apps));
  });
  add.operator()<None>("processes", [this](const Token&, const None&) { return processes(); });
  add.operator()<Flag>("setAutoConnect", [this, settingDone](const Token&, const Flag& a) {
    return settingDone(updateConnection([&](store::Connection& c) { c.autoConnect = a.enabled; }));
  });
  add.operator()<Flag>("setConnectAtLogon",
                       [this, settingDone](const Token&, const Flag& a) { return settingDone(setConnectAtLogon(a.enabled)); });
  add.operator()<Flag>("setRestore", [this, settingDone](const Token&, const Flag& a) {
    // The setting is stored inverted, so its false value means that restore is on. A call with
    // enabled = false stores noRestore = true.
    return settingDone(updateConnection([&](store::Connection& c) { c.noRestore = !a.enabled; }));
  });
  // Missing minutes arrive as 0, and the range is not checked here but left to pause.
  add.operator()<Minutes>("pause", [this, view](const Token&, const Minutes& a) -> CommandResult {
    if (auto r = pause(a.minutes); !r) return std::unexpected(r.error());
    return view();
  });
  add.operator()<None>("cancelPause", [this, view](const Token&, const None&) {
    cancelPause();
    return view();
  });
  add.operator()<None>("resetConnection",
                       [this, settingDone](const Token&, const None&) { return settingDone(resetConnection()); });
  add.operator()<None>("geoDownload", [this, view](const Token&, const None&) {
    downloadGeoData();
    return view();
  });
  // Refused with "bad_request" while the service's rules are on, because they need the files;
  // setRouting has to turn the rules off first.
  add.operator()<None>("geoRemove", [this, view](const Token&, const None&) -> CommandResult {
    if (auto r = removeGeoData(); !r) return std::unexpected(r.error());
    return view();
  });
  add.operator()<None>("geoCancel", [this, view](const Token&, const None&) {
    geo_->Cancel();
    return view();
  });
  // A changed connection setting alone leaves the running tunnel as it is and marks it pending;
  // this command starts a new one with the current settings.
  add.operator()<None>("reconnect", [this, view](const Token&, const None&) -> CommandResult {
    if (auto r = reconnect(); !r) return std::unexpected(r.error());
    return view();
  });
  add.operator()<args::Language>("setLanguage",
                                 [this](const Token&, const args::Language& a) { return setLanguage(a.language); });
  add.operator()<Key>("markOnboardingSeen", [this](const Token&, const Key& a) { return markOnboardingSeen(a.key); });
  add.operator()<args::Theme>("setTheme", [this](const Token&, const args::Theme& a) { return setTheme(a.theme); });
  add.operator()<Flag>("setAmoled", [this](const Token&, const Flag& a) { return setAmoled(a.enabled); });
  add.operator()<args::Accent>("setAccent", [this](const Token&, const args::Accent& a) { return setAccent(a.accent); });
  add.operator()<Flag>("setNotifications", [storeSetting](const Token&, const Flag& a) {
    // Inverted like noRestore: enabled = true stores notificationsOff = false.
    return storeSetting([&](store::Settings& s) { s.notificationsOff = !a.enabled; });
  });
  add.operator()<Flag>("setKillSwitch", [this](const Token&, const Flag& a) { return setKillSwitch(a.enabled); });
  add.operator()<Flag>("setDNSProtection", [this](const Token&, const Flag& a) { return setDNSProtection(a.enabled); });
  add.operator()<None>("releaseKillSwitch", [this](const Token&, const None&) { return releaseKillSwitch(); });
  add.operator()<Logs>("logs", [this](const Token&, const Logs& a) { return logs(a.source, a.important, a.query); });
  add.operator()<Level>("setLogLevel", [this](const Token&, const Level& a) { return setLogLevel(a.level); });
  add.operator()<Days>("setLogRetention", [this](const Token&, const Days& a) { return setLogRetention(a.days); });
  add.operator()<None>("clearLogs", [this](const Token&, const None&) -> CommandResult {
    log_->Clear();
    // Answers with no value, as openURL does; no View is built for a cleared log.
    return std::optional<json::Value>();
  });
  // Takes the same record as "logs", so the page can export with the source, importance and query
  // it is showing.
  add.operator()<Logs>("exportLog", [this](const Token&, const Logs& a) { return exportLog(a.source, a.important, a.query); });
  add.operator()<None>("supportReport", [this](const Token&, const None&) -> CommandResult {
    // The report is plain text, so it is wrapped in an object with one field, "text", to fit a
    // JSON answer.
    return json::Writer().Put("text", supportReport()).Take();
  });
  add.operator()<None>("saveReport", [this](const Token&, const None&) { return saveReport(); });
  add.operator()<Flag>("setDiagnostics", [this](const Token&, const Flag& a) { return setDiagnostics(a.enabled); });
  add.operator()<None>("speedTest", [this](const Token&, const None&) { return startSpeedTest(); });
  add.operator()<None>("cancelSpeedTest", [this, view](const Token&, const None&) {
    // The View is built after the cancel call, so it shows the state that call leaves behind.
    cancelSpeedTest();
    return view();
  });
  add.operator()<None>("dismissUpdate", [this](const Token&, const None&) { return dismissUpdate(); });
  // Goes through storeSetting, so changed() is not called here; the caller sees the new value in
  // its own answer.
  add.operator()<Flag>("setCoreLog", [storeSetting](const Token&, const Flag& a) {
    return storeSetting([&](store::Settings& s) { s.coreLog = a.enabled; });
  });
  add.operator()<Url>("openURL", [this](const Token&, const Url& a) { return openURL(a.url); });
}

}  // namespace qorv::app
