// The records kept in the state file, and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace qorv::store {

// The signed-in user (also the service's user record).
struct User {
  std::string id;
  std::string email;
  bool emailVerified = false;
  std::string telegramUsername;
  std::string displayName;
  std::string uiLanguage;
  friend bool operator==(const User&, const User&) = default;
};

// Connection settings. Optional integers are absent on disk when unset, which
// differs from a stored 0.
struct Connection {
  bool serviceRulesOff = false;
  std::vector<std::string> domains;
  std::string dnsMode;
  std::string customDns;
  bool fragment = false;
  std::optional<int> fragmentLength;
  std::optional<int> fragmentInterval;
  bool noise = false;
  bool splitEnabled = false;
  std::string splitMode;
  std::vector<std::string> splitApps;
  bool autoConnect = false;
  bool connectAtLogon = false;
  bool killSwitch = false;
  bool dnsLeakOff = false;
  bool noRestore = false;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Settings {
  std::string language;
  std::string subscriptionId;
  std::string locationId;
  bool coreLog = false;
  bool disclosureAccepted = false;
  Connection connection;
  std::string logLevel;
  int logRetentionDays = 0;
  bool diagnostics = false;
  bool diagnosticsAsked = false;
  std::string updateDismissed;
  WallTime updateDismissedAt{};
  std::string theme;
  bool amoled = false;
  std::string accent;
  bool notificationsOff = false;
  std::vector<std::string> onboardingSeen;
  std::map<std::string, std::int64_t> expiryNotified;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The whole state file. The token fields hold sealed text, never tokens.
struct Persisted {
  std::string installationId;
  User user;
  std::string accessToken;
  std::string refreshToken;
  WallTime accessExpiresAt{};
  Settings settings;
};

json::Value ToJson(const User& u);
json::Value ToJson(const Connection& c);
json::Value ToJson(const Settings& s);
json::Value ToJson(const Persisted& p);
Result<User> UserFromJson(const json::Value& v);
Result<Connection> ConnectionFromJson(const json::Value& v);
Result<Settings> SettingsFromJson(const json::Value& v);
Result<Persisted> PersistedFromJson(const json::Value& v);

}  // namespace qorv::store
