#include "app/service.h"
#include "app/settings_rules.h"
#include "base/error_codes.h"

#include "app/web_url.h"
#include "base/time_text.h"

namespace qorv::app {
namespace {

// The store's tokens as the client sees them. Every session saved, first or
// rotated by a refresh, is known to the log before any line could carry it;
// the tokens it replaces are forgotten so the list stays as short as the
// session is long (lines written earlier were masked when written).
class LoggedTokens final : public store::TokenStore {
 public:
  LoggedTokens(store::TokenStore& inner, tunnellog::Log& log) : inner_(inner), log_(log) {
    log_.AddSecret(inner_.AccessToken());
    log_.AddSecret(inner_.RefreshToken());
  }
  std::string InstallationID() const override { return inner_.InstallationID(); }
  std::string AccessToken() const override { return inner_.AccessToken(); }
  std::string RefreshToken() const override { return inner_.RefreshToken(); }
  Result<void> SaveSession(const store::Session& session) override {
    return noted(session, [&] { return inner_.SaveSession(session); });
  }
  Result<void> SaveSessionIfCurrent(const std::string& expectedRefresh, const store::Session& session) override {
    return noted(session, [&] { return inner_.SaveSessionIfCurrent(expectedRefresh, session); });
  }
  Result<void> ClearSession() override { return inner_.ClearSession(); }

 private:
  template <typename Save>
  Result<void> noted(const store::Session& session, Save save) {
    log_.AddSecret(session.accessToken);
    log_.AddSecret(session.refreshToken);
    const std::string oldAccess = inner_.AccessToken(), oldRefresh = inner_.RefreshToken();
    auto r = save();
    if (r) {
      if (oldAccess != session.accessToken) log_.ForgetSecret(oldAccess);
      if (oldRefresh != session.refreshToken) log_.ForgetSecret(oldRefresh);
    }
    return r;
  }

  store::TokenStore& inner_;
  tunnellog::Log& log_;
};

}  // namespace

UserError userError(const Error& e) {
  if (const Error* u = e.FindDomain(ErrorDomain::kUser)) return {u->Code(), u->Reason()};
  if (const Error* t = e.FindDomain(ErrorDomain::kTunnel)) return {t->Code(), ""};
  if (const Error* a = e.FindDomain(ErrorDomain::kApi)) return {a->Code(), a->Reason()};
  return {"unknown", ""};
}

json::Value ToJson(const UserError& e) {
  json::Value v = json::Value::MakeObject();
  v.Append("error", e.code);
  if (!e.reason.empty()) v.Append("reason", e.reason);
  return v;
}

Service::Service(Options options, std::unique_ptr<store::Store> store)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : SystemClock()),
      store_(std::move(store)),
      log_(tunnellog::Log::Open(fs::Path(opts_.DataDir) / "logs", clock_)),
      system_(opts_.system ? opts_.system : std::shared_ptr<sysinfo::System>(sysinfo::NewSystem())),
      lifetimeToken_(lifetime_.GetToken()) {}

Service::~Service() = default;

Result<std::shared_ptr<Service>> Service::New(Options options) {
  auto st = store::Store::Open(options.DataDir, {.sealer = options.sealer, .clock = options.clock});
  if (!st) return Fail(st.error());
  std::shared_ptr<Service> s(new Service(std::move(options), std::move(*st)));
  s->applyLogLevel(s->store_->Settings());
  // What the store found at open (a damaged file set aside) goes to the log
  // now that one exists.
  for (const std::string& note : s->store_->TakeNotes()) {
    s->log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork, "store: " + note);
  }
  // A program without a usable service address still runs (settings, logs);
  // its account commands answer with the reason instead.
  s->tokens_ = std::make_unique<LoggedTokens>(*s->store_, *s->log_);
  auto client = api::Client::New(*s->tokens_, {.transport = s->opts_.Transport, .clock = s->opts_.clock}, s->opts_.API);
  if (client) {
    s->client_ = std::move(*client);
    std::weak_ptr<Service> weak = s;
    s->client_->SetOnSessionLost([weak] {
      if (auto self = weak.lock()) self->onSessionLost();
    });
  } else {
    s->clientError_ = Error::Typed(ErrorDomain::kApi, codes::kNotConfigured, "", 0, client.error().Text());
    s->log_->Write(tunnellog::Severity::kWarning, tunnellog::kSourceNetwork,
                   "account service unavailable: " + client.error().Text());
  }
  s->loadCaches();
  s->makeGeo();
  s->makeAuto();
  s->makeTunnel();
  s->registerHandlers();
  return s;
}

void Service::Start() {
  if (started_.exchange(true)) return;
  spawn([this] { pruneLogs(); });
  spawn([this] { watchUpdates(); });
  // Re-register the logon task at every normal start, so it always points at
  // the executable that runs now.
  if (store_->Settings().connection.connectAtLogon && !opts_.Autostart) {
    spawn([this] { reregisterAutostart(); });
  }
  tunnel_->Start();
  if (store_->SignedIn()) {
    spawn([this] {
      refresh();
      // Connect by itself when asked to: at every start with auto-connect,
      // or at logon when started by the logon task.
      if (ConnectsAtStart(store_->Settings(), opts_.Autostart) && !lifetimeToken_.Cancelled()) (void)connect();
    });
  }
}

Result<api::Client*> Service::client() {
  if (!client_) return std::unexpected(clientError_);
  return client_.get();
}

std::string Service::webHost() const {
  auto base = api::ParseBase(opts_.API.baseURL);
  return base ? base->host : std::string();
}

std::string Service::language() const {
  std::string l = store_->Settings().language;
  if (l.empty()) l = opts_.Language;
  return l.empty() ? std::string("ru") : l;
}

Result<void> Service::openHttps(const std::string& url) {
  auto normal = NormalizeWebURL(url);
  if (!normal || !normal->starts_with("https://")) return std::unexpected(MakeUserError(codes::kBadRequest));
  if (opts_.OpenURL) return opts_.OpenURL(*normal);
  return {};
}

bool Service::Shutdown(std::chrono::nanoseconds limit) {
  if (stopped_.exchange(true)) return bg_.Wait(clock_, std::chrono::nanoseconds(0));
  // No core outlives the program: the tunnel goes before the tasks are told
  // to end.
  disconnect();
  lifetime_.Cancel();
  return bg_.Wait(clock_, limit);
}

void Service::OnChange(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

bool Service::spawn(std::function<void()> task) {
  // The task keeps the Service alive: a task abandoned by Shutdown may still
  // be using it when the owner lets go.
  return bg_.Spawn([self = shared_from_this(), task = std::move(task)] { task(); });
}

void Service::changed() {
  {
    std::lock_guard lock(mu_);
    ++revision_;
  }
  const json::Value view = View();
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(view);
}

}  // namespace qorv::app
