// The Service: the state machine behind the user interface.
//
// Everything the page and the tray can see is one immutable snapshot, the
// View (a JSON object built by View()); everything they can do is a command
// run through Dispatch. Every change ends in changed(), which bumps the
// revision and hands a fresh View to each listener.
//
// Threading: any thread may call Dispatch, View and OnChange. `mu_` guards the
// Service's fields; it is held only for short sections and never across disk,
// network, engine, firewall or listener calls. The store has its own lock and
// is read before `mu_` is taken. Background work runs only through spawn(),
// which counts tasks so Shutdown can wait for them (10 s at most).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/account_rules.h"
#include "app/options.h"
#include "app/user_error.h"
#include "app/view_records.h"
#include "autoselect/diagnostics.h"
#include "autoselect/plans.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/token.h"
#include "connection/controller.h"
#include "killswitch/plan.h"
#include "store/store.h"
#include "sysinfo/sysinfo.h"
#include "tunnellog/tunnellog.h"

namespace qorv::app {

// A running Telegram sign-in. Identified by its object: background steps act
// only while it is still the current flow.
struct TelegramFlow {
  std::string verifier;
  WallTime started{};
  CancelSource cancel;
  std::string authURL;
  bool polling = false;
};

// What a command gives: a value, or nothing (the envelope is then {}).
using CommandResult = Result<std::optional<json::Value>>;
using Handler = std::function<CommandResult(const Token&, const json::Value& args)>;
using Listener = std::function<void(const json::Value& view)>;

// The core config builder's settings made from the stored connection
// settings, and the fingerprint that tells whether a running tunnel was
// built from the settings in force (16 lower-case hex characters).
coreconf::Settings tunnelSettings(const store::Connection& c);
std::string settingsHash(const std::string& assetsDir, const std::string& logLevel, const store::Connection& c);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Opens the store in DataDir, makes the record and registers the commands.
  // Fails only when the store cannot be opened.
  static Result<std::shared_ptr<Service>> New(Options options);
  ~Service();

  // Starts the background tasks; called once.
  void Start();
  // Disconnects (the core is stopped before anything else ends), cancels the
  // Service's token and waits for the counted tasks for at most `limit`,
  // measured on the Service's clock. True when every task ended in time.
  bool Shutdown(std::chrono::nanoseconds limit = std::chrono::seconds(10));

  // Listeners are called in order of registration on the thread that caused
  // the change; they are never removed.
  void OnChange(Listener listener);
  json::Value View() const;

  // Runs a command by name with its argument bytes. Every failure is a
  // user-facing error (ErrorDomain::kUser).
  CommandResult Dispatch(const Token& token, std::string_view name, std::string_view args);
  std::vector<std::string> CommandNames() const;

  // The store and the log, for the program entry and tests.
  store::Store& Store() { return *store_; }
  tunnellog::Log& Log() { return *log_; }

  // For the other parts of the Service.
  void changed();
  bool spawn(std::function<void()> task);
  const Token& lifetime() const { return lifetimeToken_; }

  // The account side, for the other parts of the Service.
  // Loads the account on this thread unless a load for the same account is
  // running; the outcome shows in the View.
  void refresh();
  // The same on a background task.
  void startRefresh();
  // The location configuration from the service, or a cached one that may
  // stand in while the service is unreachable.
  Result<api::TunnelConfig> fetchConfig(const Token& token, const std::string& subscriptionId,
                                        const std::string& locationId);
  // The tunnel (tunnel.cc). connect checks the disclosure and the
  // subscription and starts an attempt; disconnect returns once the engine
  // has stopped.
  Result<void> connect();
  void disconnect();
  Result<void> restartTunnel();
  Result<void> reconnect();
  Result<void> pause(std::int64_t minutes);
  void cancelPause();
  CommandResult startSpeedTest();
  void cancelSpeedTest();

  // Measures the TCP connect time of each supported location's first server
  // on this thread; does nothing while one runs or a tunnel is up. The
  // outcome shows in the View's latencies.
  Result<void> measureLatency();

 private:
  explicit Service(Options options, std::unique_ptr<store::Store> store);
  void registerHandlers();
  void registerCommand(std::string name, Handler handler);

  json::Value tunnelViewLocked(const connection::Snapshot& t) const;
  json::Value connectionViewLocked(const store::Settings& s, const connection::Snapshot& t) const;

  // Commands the table implements itself.
  CommandResult setLanguage(const std::string& language);
  CommandResult openURL(const std::string& url);

  // Appearance (appearance.cc).
  CommandResult setTheme(const std::string& theme);
  CommandResult setAccent(const std::string& accent);
  CommandResult setAmoled(bool enabled);
  CommandResult markOnboardingSeen(const std::string& key);

  // Sign-in (auth.cc).
  CommandResult requestCode(const Token& t, const std::string& email);
  CommandResult verifyCode(const Token& t, const std::string& code);
  CommandResult passwordLogin(const Token& t, const std::string& email, const std::string& password);
  void signedIn();
  CommandResult telegramStart(const Token& t);
  CommandResult telegramFinish(const Token& t, const std::string& text);
  CommandResult telegramReopen();
  void telegramCancel();
  void pollTelegram(std::shared_ptr<TelegramFlow> flow, Token flowToken, std::string pollToken);
  void watchClipboard(Token flowToken);
  void setNotice(const Error& e);
  CommandResult tvPairingInfo(const Token& t, const std::string& code);
  CommandResult tvPairingApprove(const Token& t, const std::string& code, const std::string& subscriptionId);

  // Leaving the account and the account's devices (account.cc).
  CommandResult logout(const Token& t);
  void signOutLocally();
  void resetAccount();
  void onSessionLost();
  CommandResult devices(const Token& t);
  CommandResult revokeDevice(const Token& t, const std::string& id);
  CommandResult revokeAllDevices(const Token& t);
  CommandResult requestAccountLink(const Token& t, const std::string& email);
  CommandResult requestAccountDeletion(const Token& t);

  // Subscriptions, locations and configurations (catalog.cc, cache.cc).
  Result<void> load(const Token& t, std::uint64_t epoch);
  Result<void> loadLocations(const Token& t, const std::string& subscriptionId, std::uint64_t epoch);
  CommandResult selectSubscription(const std::string& id);
  CommandResult selectLocation(const std::string& id);
  bool offlineUsable(const Error& e, const api::TunnelConfig& config) const;
  void loadCaches();
  void saveAccountCache();
  void saveConfigCache();
  void clearCaches();

  // Orders and payments (purchase.cc).
  CommandResult plans(const Token& t);
  CommandResult paymentMethods(const Token& t, const std::string& planId);
  CommandResult checkout(const Token& t, const std::string& planId, const std::string& method,
                         const std::string& referral, const std::string& email);
  void pollOrder(Token token, api::Order order, bool guest);
  void notifyPaid();

  // Update advice, notifications and error reports (update.cc).
  bool checkUpdate();
  void watchUpdates();
  void notifyUpdate(const std::optional<UpdateAdvice>& advice);
  CommandResult dismissUpdate();
  void notifyExpiry();
  // Geo data (geo.cc): the folder the core gets, or "" when the routing
  // needs none or none is installed; whether an automatic download is due;
  // the automatic download with its retries; the commands.
  std::string geoAssetsDir(const store::Connection& c) const;
  bool geoNeeded() const;
  void maybeDownloadGeoData();
  void downloadGeoData();
  Result<void> removeGeoData();
  void makeGeo();
  // Shows one notification unless the user turned them off; its result is
  // of no interest. Never called with mu_ held.
  void notify(std::string_view titleKey, const std::string& body);
  void reportError(const std::string& code);
  CommandResult dismissOrder();
  CommandResult orders(const Token& t);
  CommandResult setAutoRenew(const Token& t, const std::string& id, bool enabled);

  // The service client, or "not_configured" when the program was built
  // without a usable service address.
  Result<api::Client*> client();
  // The host of the service's web application (that of the primary base
  // address): callback and referral links must point there.
  std::string webHost() const;
  std::string language() const;
  // Opens an address in the browser; only https is handed over.
  Result<void> openHttps(const std::string& url);

  // The tunnel's preparation and the controller's hooks (tunnel.cc).
  void makeTunnel();
  Result<connection::Prepared> establish(const Token& token, std::uint64_t gen, bool recovery,
                                         connection::Launch& launch);

  // Automatic selection (auto.cc).
  void makeAuto();
  Result<connection::Prepared> establishAuto(const Token& token, std::uint64_t gen, bool recovery,
                                             connection::Launch& launch, const store::Settings& s, bool& legacy);
  bool autoTick(std::uint64_t session, const connection::Prepared& p);
  connection::CheckResult checkSession(const Token& token, std::uint64_t session, const connection::Prepared& p);
  app::Network activeNetwork() const;
  std::pair<coreconf::PrepareOptions, std::string> tunnelOptions(const store::Settings& s);
  std::map<std::string, std::vector<std::string>> resolveHosts(const Token& token,
                                                               const std::vector<std::string>& names);
  Result<coreconf::Probe> newProbe();
  void recordError(const std::string& code);

  // The kill switch and DNS protection (firewall.cc).
  CommandResult setKillSwitch(bool enabled);
  CommandResult setDNSProtection(bool enabled);
  CommandResult releaseKillSwitch();
  void resetKillRelease();
  // Brings the firewall in line with the settings, wanted, the status and
  // the session; serialised by fwMu_, which is taken before mu_.
  void syncFirewall();
  void notifyLost();
  void notifyRestored(WallTime lostAt, const std::string& locationName);

  // Connection settings (settings.cc).
  Result<void> updateConnection(const std::function<void(store::Connection&)>& change);
  Result<void> setRouting(bool serviceRules, const std::vector<std::string>& domains);
  Result<void> setDNS(const std::string& mode, const std::string& custom);
  Result<void> setAdvanced(bool fragment, std::int64_t length, std::int64_t interval, bool noise);
  Result<void> setSplit(bool enabled, const std::string& mode, const std::vector<std::string>& apps);
  Result<void> setConnectAtLogon(bool enabled);
  Result<void> resetConnection();
  Result<void> autostartSetter(bool enabled);
  void reregisterAutostart();
  // The settings hash a tunnel started now would record.
  std::string currentSettingsHash(const store::Settings& s) const;

  // Logs and reports (support.cc).
  void applyLogLevel(const store::Settings& s);
  void pruneLogs();
  CommandResult setLogLevel(const std::string& level);
  CommandResult setLogRetention(std::int64_t days);
  CommandResult logs(const std::string& source, bool important, const std::string& query);
  CommandResult exportLog(const std::string& source, bool important, const std::string& query);
  std::string supportReport();
  CommandResult saveReport();
  CommandResult setDiagnostics(bool enabled);
  CommandResult processes();
  Result<std::string> saveText(const std::string& fileName, std::string text);
  std::string renderLine(const tunnellog::Line& line) const;

  const Options opts_;
  const Clock& clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<tunnellog::Log> log_;
  std::shared_ptr<sysinfo::System> system_;
  std::map<std::string, Handler, std::less<>> handlers_;  // filled by New, read-only afterwards
  std::unique_ptr<store::TokenStore> tokens_;  // the store seen through the log's secrets
  std::unique_ptr<api::Client> client_;  // null when the service address is unusable
  Error clientError_{"not_configured"};
  // Bumped by every sign-in and every reset of the account: work that began
  // under an older epoch drops its results instead of writing the old
  // account back. Read without mu_ inside store callbacks.
  std::atomic<std::uint64_t> epoch_{0};

  CancelSource lifetime_;
  const Token lifetimeToken_;
  TaskGroup bg_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  // Serialises changes of the start-at-logon entry with its setting; never
  // taken with mu_ held.
  std::mutex autostartMu_;

  mutable std::mutex mu_;
  std::uint64_t revision_ = 0;                  // guarded by mu_
  std::vector<Listener> listeners_;             // guarded by mu_
  bool loading_ = false;                        // guarded by mu_
  std::uint64_t loadingEpoch_ = 0;              // guarded by mu_; the account loading_ is for
  std::string loadError_;                       // guarded by mu_
  std::vector<api::Subscription> subscriptions_;  // guarded by mu_
  std::vector<api::Location> locations_;        // guarded by mu_
  std::map<std::string, int> latency_;          // guarded by mu_
  bool measuring_ = false;                      // guarded by mu_
  std::optional<OrderView> order_;              // guarded by mu_
  std::shared_ptr<CancelSource> orderCancel_;   // guarded by mu_
  std::shared_ptr<TelegramFlow> telegram_;  // guarded by mu_
  std::string emailChallenge_;                  // guarded by mu_
  std::string emailForChallenge_;               // guarded by mu_
  std::map<std::string, api::TunnelConfig> configs_;  // guarded by mu_; key "subscription|location"
  std::optional<UserError> notice_;             // guarded by mu_
  SpeedState speed_;                            // guarded by mu_
  std::optional<UpdateAdvice> update_;          // guarded by mu_
  bool updateNotified_ = false;                 // guarded by mu_
  std::map<std::string, WallTime> errorSent_;   // guarded by mu_
  bool geoAuto_ = false;                        // guarded by mu_; an automatic geo download task runs
  std::string firewallState_;                   // guarded by mu_; what is really in force
  bool killReleased_ = false;                   // guarded by mu_
  std::mutex fwMu_;
  killswitch::Applied fwApplied_;               // guarded by fwMu_
  std::shared_ptr<CancelSource> speedCancel_;   // guarded by mu_
  // Automatic selection's plan and diagnostics; each has its own lock.
  std::unique_ptr<autoselect::Plans> plans_;
  std::unique_ptr<autoselect::Diagnostics> autoDiag_;
  // Automatic sessions whose plan is gone: checked like fixed locations.
  std::mutex retiredMu_;
  std::vector<std::uint64_t> retired_;  // guarded by retiredMu_
  // The geo data files; the manager has its own lock, taken after mu_.
  std::unique_ptr<geodata::Manager> geo_;
  // The tunnel's lifecycle; it has its own lock, never taken with mu_ held.
  std::shared_ptr<connection::Controller> tunnel_;
};

}  // namespace qorv::app
