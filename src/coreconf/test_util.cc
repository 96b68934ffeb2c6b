/*
 * Runs Prepare on a config and gives a test either the parsed tree or the failure code. Errors in
 * Json and Build are recorded with EXPECT, so the calling test carries on with an empty value
 * instead of stopping.
 */
#include "coreconf/test_util.h"

namespace qorv::coreconf::testing {

json::Value Json(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << text;
  return v ? std::move(*v) : json::Value();
}

PrepareOptions Options(Settings settings) {
  PrepareOptions o;
  o.probe = Probe{20808, "probeuser", "probepass"};
  o.settings = std::move(settings);
  return o;
}

json::Value Build(std::string_view config, const PrepareOptions& options, Prepared* prepared) {
  auto p = Prepare(config, options);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
  if (!p) return {};
  // The prepared JSON must stay on one line.
  EXPECT_EQ(p->json.find('\n'), std::string::npos);
  json::Value tree = Json(p->json);
  // Moved out last, since the tree above is parsed from p->json.
  if (prepared != nullptr) *prepared = std::move(*p);
  return tree;
}

std::string FailureOf(std::string_view config, const PrepareOptions& options) {
  auto p = Prepare(config, options);
  return p ? "ok" : p.error().Code();
}

std::string ConfigWith(std::string_view outbounds, std::string_view rest) {
  std::string s = "{\"outbounds\":[" + std::string(outbounds) + "]";
  if (!rest.empty()) s += "," + std::string(rest);
  return s + "}";
}

}  // namespace qorv::coreconf::testing
