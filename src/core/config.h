// The engine's configuration: the v4-style JSON document ("log", "inbounds",
// "outbounds", "routing", "dns", "env", "policy") read into plain records.
//
// Load checks shape and types only and names the member at fault
// ("inbounds[0].port: expected a port number"); members we do not know are
// ignored so that configs written for richer cores still load. Meaning
// (known protocols, tags that exist, addresses that parse, geo files) is
// checked when the instance is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::core {

struct Account {
  std::string user;
  std::string pass;
};

struct Sniffing {
  bool enabled = false;
  std::vector<std::string> destOverride;  // "http", "tls", "quic"
  bool routeOnly = false;
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // lower case
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<Account> accounts;
  bool udp = false;  // socks: UDP ASSOCIATE allowed
  Sniffing sniffing;
  json::Value settings;  // kept for protocols that read more
};

struct ServerConfig {
  std::string address;
  std::uint16_t port = 0;
  std::vector<Account> users;
};

struct FragmentConfig {
  bool enabled = false;
  std::string packets;  // "tlshello" or "a-b" (which writes to split)
  std::uint32_t lengthMin = 0, lengthMax = 0;
  std::uint32_t intervalMin = 0, intervalMax = 0;  // milliseconds
};

struct NoiseConfig {
  std::string type;     // "rand", "str", "base64"
  std::string packet;   // length range for rand, payload otherwise
  std::uint32_t randMin = 0, randMax = 0;
  std::string payload;  // decoded for str/base64
  std::uint32_t delayMin = 0, delayMax = 0;
  std::string applyTo;  // "ip", "ipv4", "ipv6"
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;  // lower case
  json::Value settings;
  // settings of freedom
  std::string domainStrategy;  // freedom's own
  std::string redirect;
  FragmentConfig fragment;
  std::vector<NoiseConfig> noises;
  std::string blackholeResponse;  // "none" or "http"
  // socks / http upstreams
  std::vector<ServerConfig> servers;
  // dns outbound: where to forward queries it cannot answer
  std::string dnsAddress;
  std::uint16_t dnsPort = 0;
  // The whole "streamSettings" member, read by the transports of the
  // encrypted protocols (null when absent).
  json::Value streamSettings;
  // streamSettings.sockopt
  std::string dialerProxy;
  std::string sockoptDomainStrategy;
  std::uint32_t mark = 0;
};

struct RuleConfig {
  std::string outboundTag;
  std::string balancerTag;
  std::string ruleTag;
  std::vector<std::string> inboundTag;
  std::vector<std::string> domain;
  std::vector<std::string> ip;
  std::vector<std::string> source;
  std::string port;        // "53,443,1000-2000"
  std::string sourcePort;
  std::string network;     // "tcp", "udp", "tcp,udp"
  std::vector<std::string> protocol;  // sniffed: "http", "tls"
  std::vector<std::string> process;
  std::size_t index = 0;   // position in "rules", for messages
};

struct BalancerConfig {
  std::string tag;
  std::vector<std::string> selector;
};

struct RoutingConfig {
  std::string domainStrategy = "AsIs";
  std::vector<RuleConfig> rules;
  std::vector<BalancerConfig> balancers;
};

struct DnsServerConfig {
  std::string address;  // IP, "localhost", or "udp://ip:port"
  std::uint16_t port = 53;
  std::vector<std::string> domains;
};

struct DnsConfig {
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;  // key -> addresses
  std::vector<DnsServerConfig> servers;
  std::string queryStrategy = "UseIP";
  bool disableCache = false;
  std::string tag;
};

struct LogConfig {
  std::string level = "warning";  // debug, info, warning, error, none
  std::string error;              // path, empty or "none" for none
  std::string access;
  bool dnsLog = false;
};

struct PolicyConfig {
  std::uint32_t handshakeSeconds = 4;
  std::uint32_t connIdleSeconds = 300;
  std::uint32_t uplinkOnlySeconds = 2;
  std::uint32_t downlinkOnlySeconds = 5;
};

struct Config {
  LogConfig log;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
  DnsConfig dns;
  PolicyConfig policy;
  std::string assetDir;  // from "env"
};

// The "env" member that names the folder holding geoip.dat and geosite.dat.
inline constexpr std::string_view kAssetLocationKey = "QORVS_ASSET_DIR";

// Parses and checks one JSON document. Errors carry a message naming the
// member; the document is never quoted (it holds credentials).
Result<Config> LoadConfig(std::string_view text);

// "a-b" or "a" into a range; false when it is neither or a > b.
bool ParseRange(std::string_view text, std::uint32_t& lo, std::uint32_t& hi);

}  // namespace qorv::core
