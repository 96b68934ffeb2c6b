// The core configuration builder: turns a location's "core_config" text from
// the account service into the complete config the core process runs, and
// builds the one config that races several candidates at once.
//
// Everything here is a pure function: no state between calls, no input or
// output, no network. The caller's text and options are never changed; every
// call decodes its own tree. Functions may run on any thread, several at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::coreconf {

// The "env" entry under which our core looks for its geo data directory. The
// service may never set it; only the builder does, from Settings::geoDataDir.
inline constexpr std::string_view kAssetLocationKey = "QORVS_ASSET_DIR";

// The local authenticated HTTP inbound that reachability and data probes use.
struct Probe {
  int port = 0;
  std::string user;
  std::string password;
};

// The connection settings that shape a config (not the stored user settings).
struct Settings {
  bool serviceRules = false;
  std::vector<std::string> domains;
  std::string dnsMode;  // "", "custom" or "system"
  std::string customDns;
  std::vector<std::string> systemDns;
  bool fragment = false;
  int fragmentLength = 50;
  int fragmentInterval = 10;
  bool noise = false;
  bool splitEnabled = false;
  std::string splitMode;  // "only" or "exclude"
  std::vector<std::string> splitApps;
  std::string geoDataDir;
};

// "server_rules", "custom_exclusions" or "all_through_vpn".
std::string Profile(const Settings& settings);

struct PrepareOptions {
  Probe probe;
  // Lower-case server host name -> its resolved addresses.
  std::map<std::string, std::vector<std::string>> hosts;
  std::string errorLog;
  std::string accessLog;
  std::string logLevel;  // "", "none", "error", "warning", "info" or "debug"
  Settings settings;
};

struct Prepared {
  std::string json;  // compact, one line
  std::string dns;
  std::string nodeEndpoint;
  std::vector<std::string> nodeHosts;
  std::string transportSummary;
  std::string profile;
  // What the builder removed from the service's config without failing
  // (top-level sections our core does not run). Never quotes values.
  std::vector<std::string> warnings;
};

// Builds the core config. Failure codes: "core_config_too_large",
// "invalid_core_config", "core_config_has_no_outbounds",
// "core_config_has_no_proxy_outbound", "invalid_custom_dns_server",
// "invalid_routing_domain", "unsupported_external_geodata_rule",
// "app_split_empty". The error's message never quotes the config.
Result<Prepared> Prepare(std::string_view coreConfig, const PrepareOptions& options);

// Host names (not addresses) of the proxy servers, lower-case, distinct, in
// order; empty when the text is unusable.
std::vector<std::string> NodeHostsOf(std::string_view coreConfig);
// "host:port" ("[v6]:port") of the first server endpoint; empty when none.
std::string NodeEndpointOf(std::string_view coreConfig);
// Every credential text in a config's outbounds and inbounds (users' ids and
// passwords, keys, short ids, the probe inbound's account): the log's live
// secrets, so none of them reaches a log line or a report. Sorted, no
// duplicates; nothing for a text that does not parse.
std::vector<std::string> SecretsOf(std::string_view coreConfig);
// The host and port of "host:port" or "[v6]:port" (brackets dropped); port 0
// when it is absent or not a port number.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort SplitHostPort(std::string_view text);
// The canonical form of an IP address given as a DNS server; empty when the
// text is not an acceptable address (host names, zones).
std::string NormalizeDNSServer(std::string_view text);
// The normalised lower-case ASCII form of a domain the user typed; empty when
// it is not acceptable.
std::string NormalizeDomain(std::string_view text);
// The "process" list of the split-tunnelling rule.
std::vector<std::string> AppMatchers(const std::vector<std::string>& apps);

struct RaceConfig {
  std::string json;  // compact, one line
  std::vector<int> accepted;  // input index of the candidate of each slot
};

// Builds the race core config: one slot per candidate that Prepare accepts,
// each with its own inbound on probes[i]. options.probe is not used. Fails
// with "auto_no_supported_profiles".
Result<RaceConfig> PrepareRace(const std::vector<std::string>& coreConfigs, const std::vector<Probe>& probes,
                               const PrepareOptions& options);

}  // namespace qorv::coreconf
