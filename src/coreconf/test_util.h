// Helpers for the builder's tests: build from a JSON literal and read the
// finished tree back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "coreconf/coreconf.h"

namespace qorv::coreconf::testing {

json::Value Json(std::string_view text);
PrepareOptions Options(Settings settings = {});
// Prepares and parses the result; fails the test on an error.
json::Value Build(std::string_view config, const PrepareOptions& options, Prepared* prepared = nullptr);
// The failure code, or "ok".
std::string FailureOf(std::string_view config, const PrepareOptions& options);
// Outbounds: a vless proxy tagged "proxy" and a freedom tagged "direct".
inline constexpr std::string_view kVless =
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"Node.Example.NET","port":443,)"
    R"("users":[{"id":"u-secret-1"}]}]},"streamSettings":{"network":"ws","security":"tls"}})";
std::string ConfigWith(std::string_view outbounds, std::string_view rest = {});

}  // namespace qorv::coreconf::testing
