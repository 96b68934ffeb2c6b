// Helpers shared by the builder's files: reading values out of the tree, IP
// text, geo tokens and the rule steps. Not part of the component's surface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "coreconf/coreconf.h"

namespace qorv::coreconf::internal {

using json::Value;

// ---- reading rules -------------------------------------------------------

// The first key, in the given order, present with a non-null value.
const Value* FirstOf(const Value* object, std::initializer_list<std::string_view> keys);
// The first element when value is a non-empty array starting with an object.
const Value* FirstMap(const Value* value);
// A trimmed string, or a number's plain decimal text; "" otherwise.
std::string Str(const Value* value);
std::optional<std::int64_t> IntOf(const Value* value);
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);

std::string ProtocolOf(const Value& outbound);
bool IsDirectProtocol(std::string_view protocol);
bool IsProxyOutbound(const Value& outbound);
bool IsHysteriaOutbound(const Value& outbound);
// The outbound's "tag" when it is a string, else "".
const std::string& TagOf(const Value& outbound);
std::string UniqueTag(const Value& outbounds, std::string_view base);
Value ProbeInbound(const Probe& probe);
// The first member with this key, created (as null) at the end when absent.
Value& Slot(Value& object, std::string_view key);

// ---- addresses -----------------------------------------------------------

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;
};
std::optional<IpAddress> ParseIp(std::string_view text);
std::string IpText(const IpAddress& ip);
bool IsDottedQuad(std::string_view text);
// The text with '[' and ']' trimmed from both ends parses as an address.
bool IsIp(std::string_view text);

using coreconf::HostPort;
using coreconf::SplitHostPort;

struct Endpoint {
  std::string host;
  int port = 0;
};
std::optional<Endpoint> EndpointOf(const Value& server);
// The endpoint objects of an outbound (its settings, or the server entries).
std::vector<const Value*> EndpointsOf(const Value& outbound);
std::string FirstNodeEndpoint(const Value& outbounds);
std::vector<std::string> NodeHosts(const Value& outbounds);
std::string FormatEndpoint(const Endpoint& e);

// ---- outbounds -----------------------------------------------------------

Value NormalizeHysteria(const Value& outbound);
// Replaces every hysteria outbound in place.
void NormalizeOutbounds(Value& outbounds);
std::string TransportSummary(const Value& outbound);

// ---- geo tokens and rules (rules.cc) -------------------------------------

// Lower-cased, trimmed token with leading '!' kept; "" when not a geo token.
std::string GeoToken(std::string_view text);
bool IsUnsupportedGeo(const Value& value);
bool ContainsUnsupportedGeo(const Value& value);
// Expands the two private tokens in place; fails on any other geo token.
Result<void> InlinePrivateGeoData(Value& value);
void DropUnsupportedRoutingRules(Value& config);
std::string DirectOutbound(Value& config);
Result<void> WithCustomDomainExclusions(Value& config, const std::vector<std::string>& domains, bool keep);
Result<void> WithAppSplit(Value& config, std::size_t proxyIndex, const Settings& settings);
Result<void> WithConnectionEvasion(Value& config, const Settings& settings);
// Writes a unique tag into outbound P when it has none; returns its tag.
std::string EnsureProxyTag(Value& config, std::size_t proxyIndex);

// ---- prepare (prepare.cc) ----------------------------------------------

// Decodes the first JSON value of the text; fails with "invalid_core_config"
// unless it is an object.
Result<Value> DecodeObject(std::string_view text);

// Prepare, keeping the finished tree for the race builder.
struct PreparedTree {
  Prepared prepared;
  Value config;
};
Result<PreparedTree> PrepareTree(std::string_view coreConfig, const PrepareOptions& options, bool keepTree);

inline constexpr std::size_t kMaxConfigBytes = 16u << 20;

}  // namespace qorv::coreconf::internal
